/*
 * Builds service records from an ordered stream of mDNS events. Details that arrive before the
 * first PTR answer are echoed but stored nowhere.
 */
#include "devices/mdns_collector.hpp"

#include <algorithm>
#include <ostream>

namespace mdns {
namespace {

bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::string first_word(std::string_view text) {
  const auto end = std::find_if(text.begin(), text.end(), is_white_space);
  // Text that starts with white space gives "", and "AB 12" gives "AB".
  const auto length = std::min<std::size_t>(static_cast<std::size_t>(end - text.begin()), max_kept_text);
  return std::string(text.substr(0, length));
}

void MdnsCollector::handle(const MdnsEvent& event) {
  if (event.kind == EventKind::ptr && event.section == DnsSection::answer) {
    MdnsService service;
    service.address = event.sender_address;
    m_services.push_back(std::move(service));
  } else if (!m_services.empty() && event.section == DnsSection::additional) {
    if (event.kind == EventKind::srv) {
      m_services.back().host = first_word(event.target);
    } else if (event.kind == EventKind::txt_entry) {
      // A repeated key keeps its last value, and keys that are equal once shortened count as
      // repeated.
      m_services.back().txt[first_word(event.key)] = first_word(event.value);
    }
  }
  m_echo << echo_prefix << event.line << std::flush;
}

}  // namespace mdns
