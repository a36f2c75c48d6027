#pragma once
// Decoder of the DNS messages that mDNS responders send back (RFC 1035 wire format with name
// compression, RFC 6763 TXT strings). Every byte comes from whoever sits on the network, so the
// decoder never reads outside the datagram and never follows a compression pointer that does not
// point strictly backwards: a record that cannot be decoded is skipped when its end is known and
// ends the datagram's decoding when it is not.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace mdns {

inline constexpr std::uint16_t dns_type_a = 1;
inline constexpr std::uint16_t dns_type_ptr = 12;
inline constexpr std::uint16_t dns_type_txt = 16;
inline constexpr std::uint16_t dns_type_aaaa = 28;
inline constexpr std::uint16_t dns_type_srv = 33;
inline constexpr std::uint16_t dns_class_in = 1;
inline constexpr std::uint16_t dns_unicast_response = 0x8000;
// The QR bit in the high byte of the flags: set in responses, clear in queries.
inline constexpr std::uint8_t dns_response_flag = 0x80;

inline constexpr std::size_t dns_header_size = 12;
// Longest name on the wire (RFC 1035 3.1); a decoded name never gets longer than 256 bytes of text.
inline constexpr std::size_t dns_max_name_wire_length = 255;
inline constexpr std::size_t dns_max_label_length = 63;
// TXT strings beyond this count are ignored.
inline constexpr std::size_t dns_max_txt_entries = 128;

enum class DnsSection { answer, authority, additional };

// "answer", "authority" or "additional".
const char* section_word(DnsSection section);

struct TxtEntry {
  std::string key;
  std::optional<std::string> value;  // absent for a string without "="
};

struct DnsRecord {
  DnsSection section = DnsSection::answer;
  std::string name;  // dotted text with a trailing dot, "." for the root
  std::uint16_t type = 0;
  std::uint16_t rclass = 0;  // as sent, cache-flush bit included
  std::uint32_t ttl = 0;
  std::uint16_t data_length = 0;
  std::string target;  // PTR target or SRV target host
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  std::string address;  // A or AAAA in numeric text
  std::vector<TxtEntry> txt;
};

// Reads the name starting at offset. On success returns its text and sets *next to the first byte
// after the name's bytes at that place (after the first compression pointer, if any). A label that
// runs past the end, a pointer that does not point before the place it is read from, a reserved
// label type, or a name longer than 255 bytes on the wire give nullopt; *next is then set only when
// the name's own bytes could still be delimited (0 otherwise).
// Label bytes become text as mdns_wire_text.hpp says (control bytes, the backslash and bytes that
// are not valid UTF-8 as \DDD).
std::optional<std::string> read_dns_name(std::span<const std::uint8_t> message, std::size_t offset,
                                         std::size_t* next);

// Encodes dotted text ("_svc._udp.local" or with a trailing dot) as DNS labels. nullopt when a
// label is empty or longer than 63 bytes or the whole name exceeds 255 bytes.
std::optional<std::vector<std::uint8_t>> encode_dns_name(const std::string& dotted);

// True when the message is long enough for a header and its QR bit marks it as a response.
bool is_dns_response(std::span<const std::uint8_t> message);

// The records of the answer, authority and additional sections of one received message, in order.
// A message with more than one question gives no records.
std::vector<DnsRecord> decode_dns_records(std::span<const std::uint8_t> message);

}  // namespace mdns
