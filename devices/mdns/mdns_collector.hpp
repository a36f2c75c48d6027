#pragma once
// The collector of one mDNS query: turns the engine's events into MdnsService records and echoes
// every event line.
//
// A PTR answer names a service instance; the SRV and TXT records of the additional section belong
// to the instance that is their owner name, and only when the same sender has answered with that
// instance's PTR. Records that name no such instance (arriving before its PTR, from another
// address, or for another instance) are only echoed, so neither a second service in the same
// datagram nor a stranger on another address can change a service. A record with TTL 0 is a
// goodbye (RFC 6762 10.1): it withdraws its instance. The same instance answered again by the
// same sender stays one service.
#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "devices/mdns/mdns.hpp"
#include "devices/mdns/mdns_events.hpp"

namespace mdns {

inline constexpr const char* echo_prefix = "MDNS_LIBRARY: ";
// Host names, TXT keys and values are kept up to their first white space and at most this long.
inline constexpr std::size_t max_kept_text = 255;
// Services kept per query; PTR answers for further instances are only echoed.
inline constexpr std::size_t max_services = 256;
// TXT keys kept per service; entries with further keys are only echoed.
inline constexpr std::size_t max_txt_keys = 128;

// The text up to its first white space, at most max_kept_text bytes, never cut inside a UTF-8
// sequence.
std::string first_word(std::string_view text);

class MdnsCollector {
 public:
  // Every event line is written to echo with the prefix, and the stream is flushed.
  explicit MdnsCollector(std::ostream& echo) : m_echo(echo) {}

  void handle(const MdnsEvent& event);

  // The services still announced, in the order their first PTR answers arrived. An instance with
  // the same SRV host that answered from several addresses (one device on IPv4 and IPv6, say) is
  // listed once, with the address that answered first.
  std::vector<MdnsService> services() const;

 private:
  struct Entry {
    std::string instance;  // owner-name key: the PTR target in ASCII lower case
    std::string host_key;  // the SRV host in ASCII lower case
    MdnsService service;
  };

  void start_service(const MdnsEvent& event);
  void attach(const MdnsEvent& event);
  std::vector<Entry>::iterator find(const std::string& sender_address, const std::string& instance);

  std::ostream& m_echo;
  std::vector<Entry> m_entries;
};

}  // namespace mdns
