#pragma once
// The collector of one mDNS query: turns the engine's events into MdnsService records and echoes
// every event line. A PTR answer starts a service; SRV and TXT records of the additional section
// that follow belong to the service started last (attached by position, not by name).
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "devices/mdns.hpp"
#include "devices/mdns_events.hpp"

namespace mdns {

inline constexpr const char* echo_prefix = "MDNS_LIBRARY: ";
// Host names, TXT keys and values are kept up to their first white space and at most this long.
inline constexpr std::size_t max_kept_text = 255;

// The text up to its first white space, at most max_kept_text characters.
std::string first_word(std::string_view text);

class MdnsCollector {
 public:
  // Every event line is written to echo with the prefix, and the stream is flushed.
  explicit MdnsCollector(std::ostream& echo) : m_echo(echo) {}

  void handle(const MdnsEvent& event);

  // Services in the order their PTR answers arrived.
  const std::vector<MdnsService>& services() const { return m_services; }

 private:
  std::ostream& m_echo;
  std::vector<MdnsService> m_services;
};

}  // namespace mdns
