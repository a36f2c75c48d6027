#pragma once
// The mDNS query engine: one-shot PTR question for a service type on every local link, one socket
// per interface and address family (RFC 6762 5.1 with the unicast-response bit, so responders
// answer to our own port), then every answer decoded and reported as event lines until the network
// has been silent for the time-out, or at the latest max_query_timeouts time-outs after the query
// started. Only whole responses (QR bit set) that come from port 5353 and from the link they
// arrived on are read; other datagrams are dropped unseen.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "devices/mdns/mdns_events.hpp"

namespace mdns {

// One socket per interface and family; links beyond this many sockets are not asked.
inline constexpr std::size_t max_sockets = 32;
// Largest answer read (RFC 6762 17); a longer datagram arrives cut and is dropped whole.
inline constexpr std::size_t receive_buffer_size = 9000;
// A service type is sent only when its question fits in a datagram of this size.
inline constexpr std::size_t max_query_size = 2048;
inline constexpr std::uint16_t mdns_port = 5353;
inline constexpr const char* mdns_group_ipv4 = "224.0.0.251";
inline constexpr const char* mdns_group_ipv6 = "ff02::fb";
// A query ends at the latest this many time-outs after it started, however often answers come.
inline constexpr int max_query_timeouts = 4;
// The longest silence a query waits for; a larger time-out (from a web document, say) is cut to
// it, so that no query lasts longer than max_query_timeouts times this: one minute.
inline constexpr std::chrono::milliseconds max_silence{15000};

// How long one query waits.
struct QueryTimes {
  std::chrono::milliseconds silence;  // longest wait for the next answer
  std::chrono::milliseconds total;    // longest query
};

// The time-out in milliseconds made into the query's waits: negative counts as 0, more than
// max_silence as max_silence.
QueryTimes query_times(int timeout_ms);

// The query message: identifier 0, flags 0, one PTR question of class IN, with the
// unicast-response bit when asked for. nullopt when the service type is not a valid DNS name.
std::optional<std::vector<std::uint8_t>> build_ptr_query(const std::string& service_type, bool unicast_response);

// Runs one query and hands every event to the handler, on the calling thread, with the waits of
// query_times(timeout_ms). Raises std::runtime_error "Failed to open any client sockets" when no
// interface gave a socket.
void run_query(const std::string& service_type, int timeout_ms, const MdnsEventHandler& handler);

}  // namespace mdns
