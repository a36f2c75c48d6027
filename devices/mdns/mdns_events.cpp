/*
 * Turns decoded records into events, each carrying a printable line next to the fields a consumer
 * needs. record_events() builds a common head from sender, section and owner name, and the branch
 * for the record type adds its own text. record_event() then cuts the line and copies the shared
 * fields, leaving address, key and value to the branch. MdnsCollector::handle() takes such events,
 * echoes the line and joins the fields.
 */
#include "devices/mdns/mdns_events.hpp"

#include <fmt/format.h>

#include "devices/mdns/mdns_wire_text.hpp"

namespace mdns {
namespace {

// Keeps a record line within its limit, never inside a UTF-8 sequence; a cut line still ends with
// its line end.
std::string finish_line(std::string text) {
  // The limit includes the line end, so one byte is reserved for it before the cut.
  text.resize(utf8_cut_length(text, max_record_line - 1));
  text += '\n';
  return text;
}

MdnsEvent record_event(EventKind kind, const std::string& sender_address, const DnsRecord& record,
                       std::string text) {
  MdnsEvent event;
  event.line = finish_line(std::move(text));
  event.kind = kind;
  event.sender_address = sender_address;
  event.section = record.section;
  event.name = record.name;
  event.ttl = record.ttl;
  event.target = record.target;
  return event;
}

}  // namespace

// The line is taken as it is, neither cut nor given a line end, so the caller supplies that, as
// opened_line() does.
MdnsEvent notice_event(std::string line) {
  MdnsEvent event;
  event.line = std::move(line);
  return event;
}

std::string opened_line(std::size_t sockets) {
  return fmt::format("Opened {} sockets for mDNS query\n", sockets);
}

std::string sender_text(const std::string& address, const std::string& port, bool ipv6) {
  // Brackets keep the colons of an IPv6 address apart from the one before the port.
  return ipv6 ? fmt::format("[{}]:{}", address, port) : fmt::format("{}:{}", address, port);
}

std::vector<MdnsEvent> record_events(const std::string& sender, const std::string& sender_address,
                                     const DnsRecord& record) {
  const char* section = section_word(record.section);
  const std::string head = fmt::format("{} : {} {}", sender, section, record.name);
  std::vector<MdnsEvent> events;
  switch (record.type) {
    case dns_type_ptr:
      events.push_back(record_event(EventKind::ptr, sender_address, record,
                                    fmt::format("{} PTR {} rclass 0x{:x} ttl {} length {}", head, record.target,
                                                record.rclass, record.ttl, record.data_length)));
      break;
    case dns_type_srv:
      events.push_back(record_event(EventKind::srv, sender_address, record,
                                    fmt::format("{} SRV {} priority {} weight {} port {}", head, record.target,
                                                record.priority, record.weight, record.port)));
      break;
    case dns_type_a:
    case dns_type_aaaa: {
      const bool ipv6 = record.type == dns_type_aaaa;
      auto event = record_event(EventKind::address, sender_address, record,
                                fmt::format("{} {} {}", head, ipv6 ? "AAAA" : "A", record.address));
      event.address = record.address;
      event.ipv6 = ipv6;
      events.push_back(std::move(event));
      break;
    }
    case dns_type_txt:
      // Each entry becomes an event with its own line, so three entries give three events; a
      // record without entries gives an empty list.
      for (const auto& entry : record.txt) {
        auto event = record_event(EventKind::txt_entry, sender_address, record,
                                  entry.value ? fmt::format("{} TXT {} = {}", head, entry.key, *entry.value)
                                              : fmt::format("{} TXT {}", head, entry.key));
        event.key = entry.key;
        // The line still tells "key" from "key="; this member is empty for both.
        event.value = entry.value.value_or("");
        // Only the first event carries the whole record: MdnsCollector::on_txt() stores it from
        // there and skips the events that follow, so a TXT record is applied once and as a unit.
        if (events.empty()) {
          event.txt_record = record.txt;
        }
        events.push_back(std::move(event));
      }
      break;
    default:
      events.push_back(record_event(EventKind::other_record, sender_address, record,
                                    fmt::format("{} type {} rclass 0x{:x} ttl {} length {}", head, record.type,
                                                record.rclass, record.ttl, record.data_length)));
      break;
  }
  return events;
}

}  // namespace mdns
