#include "devices/mdns/mdns_collector.hpp"

#include <algorithm>
#include <ostream>

#include "devices/mdns/mdns_wire_text.hpp"

namespace mdns {
namespace {

bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// DNS names compare without regard to ASCII case (RFC 1035 2.3.3, RFC 6762 16).
std::string name_key(std::string_view name) {
  std::string key(name);
  std::transform(key.begin(), key.end(), key.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return key;
}

}  // namespace

std::string first_word(std::string_view text) {
  const auto end = std::find_if(text.begin(), text.end(), is_white_space);
  const std::string_view word = text.substr(0, static_cast<std::size_t>(end - text.begin()));
  return std::string(word.substr(0, utf8_cut_length(word, max_kept_text)));
}

void MdnsCollector::handle(const MdnsEvent& event) {
  if (event.kind == EventKind::ptr && event.section == DnsSection::answer) {
    start_service(event);
  } else if ((event.kind == EventKind::srv || event.kind == EventKind::txt_entry) &&
             event.section == DnsSection::additional) {
    attach(event);
  }
  m_echo << echo_prefix << event.line << std::flush;
}

std::vector<MdnsCollector::Entry>::iterator MdnsCollector::find(const std::string& sender_address,
                                                                const std::string& instance) {
  return std::find_if(m_entries.begin(), m_entries.end(), [&](const Entry& entry) {
    return entry.service.address == sender_address && entry.instance == instance;
  });
}

void MdnsCollector::start_service(const MdnsEvent& event) {
  const std::string instance = name_key(event.target);
  const auto known = find(event.sender_address, instance);
  if (event.ttl == 0) {
    if (known != m_entries.end()) {
      m_entries.erase(known);
    }
    return;
  }
  if (known != m_entries.end() || m_entries.size() >= max_services) {
    return;
  }
  Entry entry;
  entry.instance = instance;
  entry.service.address = event.sender_address;
  m_entries.push_back(std::move(entry));
}

void MdnsCollector::attach(const MdnsEvent& event) {
  const auto known = find(event.sender_address, name_key(event.name));
  if (known == m_entries.end()) {
    return;
  }
  if (event.ttl == 0) {
    m_entries.erase(known);
    return;
  }
  MdnsService& service = known->service;
  if (event.kind == EventKind::srv) {
    service.host = first_word(event.target);
    known->host_key = name_key(service.host);
    return;
  }
  std::string key = first_word(event.key);
  if (service.txt.size() < max_txt_keys || service.txt.contains(key)) {
    service.txt[std::move(key)] = first_word(event.value);
  }
}

std::vector<MdnsService> MdnsCollector::services() const {
  std::vector<MdnsService> out;
  for (auto entry = m_entries.begin(); entry != m_entries.end(); ++entry) {
    const bool seen = !entry->host_key.empty() && std::any_of(m_entries.begin(), entry, [&](const Entry& earlier) {
      return earlier.instance == entry->instance && earlier.host_key == entry->host_key;
    });
    if (!seen) {
      out.push_back(entry->service);
    }
  }
  return out;
}

}  // namespace mdns
