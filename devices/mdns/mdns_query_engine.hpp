#pragma once
// The mDNS query engine: one-shot PTR question for a service type on every local interface
// address (RFC 6762 5.1 with the unicast-response bit, so responders answer to our own port),
// then every answer decoded and reported as event lines until the network has been silent for the
// time-out, or at the latest max_query_timeouts time-outs after the query started. Only responses
// (QR bit set) that come from port 5353 are read; other datagrams are dropped unseen.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "devices/mdns/mdns_events.hpp"

namespace mdns {

inline constexpr std::size_t max_sockets = 32;
inline constexpr std::size_t receive_buffer_size = 2048;
inline constexpr std::uint16_t mdns_port = 5353;
inline constexpr const char* mdns_group_ipv4 = "224.0.0.251";
inline constexpr const char* mdns_group_ipv6 = "ff02::fb";
// A query ends at the latest this many time-outs after it started, however often answers come.
inline constexpr int max_query_timeouts = 4;

// The query message: identifier 0, flags 0, one PTR question of class IN, with the
// unicast-response bit when asked for. nullopt when the service type is not a valid DNS name.
std::optional<std::vector<std::uint8_t>> build_ptr_query(const std::string& service_type, bool unicast_response);

// Runs one query and hands every event to the handler, on the calling thread. The longest silence
// allowed is timeout_ms, the longest query max_query_timeouts times that. Raises std::runtime_error "Failed to open any client sockets" when no
// interface address gave a socket.
void run_query(const std::string& service_type, int timeout_ms, const MdnsEventHandler& handler);

}  // namespace mdns
