#pragma once
// The event lines of the mDNS query engine: one text line for everything it does and for every
// record it decodes. The line is what is shown; the fields beside it carry the same record data
// for the collector, so that names containing spaces cannot shift what the collector reads.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "devices/mdns/mdns_dns_decoder.hpp"

namespace mdns {

inline constexpr const char* text_no_interfaces = "Unable to get interface addresses\n";
inline constexpr const char* text_local_ipv4 = "Local IPv4 address: ";
inline constexpr const char* text_local_ipv6 = "Local IPv6 address: ";
inline constexpr const char* text_no_sockets = "Failed to open any client sockets";
inline constexpr const char* text_sending = "Sending mDNS query: ";
inline constexpr const char* text_send_failed = "Failed to send mDNS query: ";
inline constexpr const char* text_reading = "Reading mDNS query replies\n";
inline constexpr const char* text_closed = "Closed sockets\n";

// Longest record line, its line end included.
inline constexpr std::size_t max_record_line = 1000;

enum class EventKind { notice, ptr, srv, txt_entry, address, other_record };

struct MdnsEvent {
  std::string line;  // ends with a line end
  EventKind kind = EventKind::notice;
  // Record events only:
  std::string sender_address;  // numeric address of the sender, without port
  DnsSection section = DnsSection::answer;
  std::string name;    // the record's owner name
  std::uint32_t ttl = 0;
  std::string target;  // PTR target, SRV target host
  std::string key;     // TXT entry
  std::string value;   // TXT entry, "" when it has none
  // The first TXT entry event of a record carries all entries of that record, the others none.
  std::vector<TxtEntry> txt_record;
  std::string address;  // A or AAAA record, numeric
  bool ipv6 = false;    // AAAA record
};

using MdnsEventHandler = std::function<void(const MdnsEvent&)>;

MdnsEvent notice_event(std::string line);

// "Opened 2 sockets for mDNS query\n"
std::string opened_line(std::size_t sockets);

// The sender as written in record lines: "address:port", or "[address]:port" for IPv6.
std::string sender_text(const std::string& address, const std::string& port, bool ipv6);

// The event(s) of one decoded record: one per TXT entry, one for any other record.
std::vector<MdnsEvent> record_events(const std::string& sender, const std::string& sender_address,
                                     const DnsRecord& record);

}  // namespace mdns
