/*
 * Turns a received DNS datagram into records, and dotted names into wire form.
 * decode_dns_records() checks the header, steps over the question and walks the three sections;
 * for each record it reads the owner name with read_dns_name(), then the fixed fields, and hands
 * the data to decode_data(), which picks the reader by type. Positions are offsets into the whole
 * message, not into the record, because compressed names can point back to earlier places. The
 * small integer readers check no bounds, so their callers test the size first.
 */
#include "devices/mdns/mdns_dns_decoder.hpp"

#include <arpa/inet.h>

#include <array>

#include "devices/mdns/mdns_wire_text.hpp"

namespace mdns {
namespace {

// The text of a decoded name may not grow past this many bytes (escapes included).
constexpr std::size_t max_name_text_length = 256;
constexpr std::size_t record_fixed_size = 10;  // type, class, TTL, data length
constexpr std::size_t srv_fixed_size = 6;       // priority, weight, port
// The top two bits tell a length byte's kind: both clear for a label, which is therefore at most
// 63 bytes long, both set for a pointer.
constexpr std::uint8_t pointer_mask = 0xC0;

std::uint16_t read_u16(std::span<const std::uint8_t> message, std::size_t offset) {
  return static_cast<std::uint16_t>((message[offset] << 8) | message[offset + 1]);
}

std::uint32_t read_u32(std::span<const std::uint8_t> message, std::size_t offset) {
  return (static_cast<std::uint32_t>(read_u16(message, offset)) << 16) | read_u16(message, offset + 2);
}

std::string text_of(std::span<const std::uint8_t> bytes) {
  std::string text;
  append_wire_text(text, bytes);
  return text;
}

// RFC 6763 6.3 and 6.4: "key=value", "key" alone, and strings without a key are ignored.
std::optional<TxtEntry> parse_txt_string(std::span<const std::uint8_t> bytes) {
  // The first "=" ends the key and later ones belong to the value: "a=b=c" gives key a and value
  // b=c. "a=" has an empty value, "a" has none, and "=b" or an empty string gives no entry.
  std::size_t equals = 0;
  while (equals < bytes.size() && bytes[equals] != '=') {
    ++equals;
  }
  if (equals == 0) {
    return std::nullopt;
  }
  TxtEntry entry;
  entry.key = text_of(bytes.first(equals));
  if (equals < bytes.size()) {
    entry.value = text_of(bytes.subspan(equals + 1));
  }
  return entry;
}

bool decode_txt(std::span<const std::uint8_t> data, std::vector<TxtEntry>& entries) {
  std::size_t pos = 0;
  // Each string is a length byte and that many bytes, so 3 followed by "a=b" moves pos from 0 to
  // 4. A string running past the data makes the whole record malformed, but once the entry limit
  // is reached the rest is not looked at.
  while (pos < data.size() && entries.size() < dns_max_txt_entries) {
    const std::size_t length = data[pos];
    if (pos + 1 + length > data.size()) {
      return false;
    }
    if (auto entry = parse_txt_string(data.subspan(pos + 1, length))) {
      entries.push_back(std::move(*entry));
    }
    pos += 1 + length;
  }
  return true;
}

std::optional<std::string> address_text(int family, std::span<const std::uint8_t> data) {
  // inet_ntop() takes no input length: it reads 4 or 16 bytes by family, a size decode_data() has
  // verified. The IPv6 buffer size is enough for both families.
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (inet_ntop(family, data.data(), text.data(), text.size()) == nullptr) {
    return std::nullopt;
  }
  return std::string(text.data());
}

// A name inside the record data: its own bytes must end within the data.
std::optional<std::string> read_data_name(std::span<const std::uint8_t> message, std::size_t offset,
                                          std::size_t data_end) {
  std::size_t next = 0;
  // Reads from the whole message, since a pointer may leave the record data; only next, the end of
  // the name's own bytes, is held against data_end.
  auto name = read_dns_name(message, offset, &next);
  if (!name || next > data_end) {
    return std::nullopt;
  }
  return name;
}

// Fills the type-specific members from the record data; false when the data is malformed.
bool decode_data(std::span<const std::uint8_t> message, std::size_t start, DnsRecord& record) {
  const std::size_t end = start + record.data_length;
  const auto data = message.subspan(start, record.data_length);
  switch (record.type) {
    case dns_type_ptr: {
      auto target = read_data_name(message, start, end);
      if (!target) {
        return false;
      }
      record.target = std::move(*target);
      return true;
    }
    case dns_type_srv: {
      // Seven bytes at least: the three fixed fields and the single zero byte of a root target.
      if (data.size() < srv_fixed_size + 1) {
        return false;
      }
      record.priority = read_u16(message, start);
      record.weight = read_u16(message, start + 2);
      record.port = read_u16(message, start + 4);
      auto target = read_data_name(message, start + srv_fixed_size, end);
      if (!target) {
        return false;
      }
      record.target = std::move(*target);
      return true;
    }
    case dns_type_a:
    case dns_type_aaaa: {
      const bool v4 = record.type == dns_type_a;
      if (data.size() != (v4 ? 4u : 16u)) {
        return false;
      }
      auto text = address_text(v4 ? AF_INET : AF_INET6, data);
      if (!text) {
        return false;
      }
      record.address = std::move(*text);
      return true;
    }
    case dns_type_txt:
      return decode_txt(data, record.txt);
    default:
      // Other types succeed with no data decoded, so decode_dns_records() still returns them with
      // their fixed fields.
      return true;
  }
}

}  // namespace

const char* section_word(DnsSection section) {
  switch (section) {
    case DnsSection::answer:
      return "answer";
    case DnsSection::authority:
      return "authority";
    case DnsSection::additional:
      return "additional";
  }
  return "answer";
}

std::optional<std::string> read_dns_name(std::span<const std::uint8_t> message, std::size_t offset,
                                         std::size_t* next) {
  *next = 0;
  std::string text;
  std::size_t wire_length = 0;
  std::size_t pos = offset;
  // A pointer must lead strictly before the start of the run of labels it ends, so every jump goes
  // further back than the previous one and the walk always ends.
  std::size_t run_start = offset;
  bool jumped = false;
  while (true) {
    if (pos >= message.size()) {
      return std::nullopt;
    }
    const std::uint8_t length = message[pos];
    if (length == 0) {
      if (!jumped) {
        *next = pos + 1;
      }
      break;
    }
    if ((length & pointer_mask) == pointer_mask) {
      if (pos + 1 >= message.size()) {
        return std::nullopt;
      }
      if (!jumped) {
        *next = pos + 2;
        jumped = true;
      }
      // The low 14 bits are the offset: 0xC0 0x0C points to byte 12.
      const std::size_t target = read_u16(message, pos) & 0x3FFF;
      // If a name at 40 jumped to 12, a pointer met at 30 may not lead to 20: that lies before the
      // pointer but not before 12, and the walk would come back to 30 for ever.
      if (target >= run_start) {
        return std::nullopt;
      }
      run_start = target;
      pos = target;
      continue;
    }
    if ((length & pointer_mask) != 0) {
      return std::nullopt;  // reserved label types (RFC 6891 extended labels are not used by mDNS)
    }
    if (pos + 1 + length > message.size()) {
      return std::nullopt;
    }
    wire_length += 1 + length;
    // The extra byte stands for the closing zero, which wire_length leaves out: the label "abc"
    // adds 4, and the name then takes 5. Labels reached through pointers count too, so compression
    // cannot stretch the limit.
    if (wire_length + 1 > dns_max_name_wire_length) {
      return std::nullopt;
    }
    append_wire_text(text, message.subspan(pos + 1, length));
    text += '.';
    // Tested apart from the wire length because an escaped byte takes four characters of text.
    if (text.size() > max_name_text_length) {
      return std::nullopt;
    }
    pos += 1 + length;
  }
  if (text.empty()) {
    text.push_back('.');
  }
  return text;
}

std::optional<std::vector<std::uint8_t>> encode_dns_name(const std::string& dotted) {
  std::string_view rest = dotted;
  // One trailing dot is dropped, so "a.b" and "a.b." both encode as 1 a 1 b 0. An empty name and
  // "." are refused, as is "a..b" for its empty label.
  if (!rest.empty() && rest.back() == '.') {
    rest.remove_suffix(1);
  }
  if (rest.empty()) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> wire;
  while (true) {
    const std::size_t dot = rest.find('.');
    const std::string_view label = rest.substr(0, dot);
    if (label.empty() || label.size() > dns_max_label_length) {
      return std::nullopt;
    }
    wire.push_back(static_cast<std::uint8_t>(label.size()));
    wire.insert(wire.end(), label.begin(), label.end());
    if (dot == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(dot + 1);
  }
  wire.push_back(0);
  if (wire.size() > dns_max_name_wire_length) {
    return std::nullopt;
  }
  return wire;
}

bool is_dns_response(std::span<const std::uint8_t> message) {
  return message.size() >= dns_header_size && (message[2] & dns_response_flag) != 0;
}

std::vector<DnsRecord> decode_dns_records(std::span<const std::uint8_t> message) {
  std::vector<DnsRecord> records;
  if (message.size() < dns_header_size) {
    return records;
  }
  const std::uint16_t questions = read_u16(message, 4);
  const std::array<std::pair<DnsSection, std::uint16_t>, 3> sections{{
      {DnsSection::answer, read_u16(message, 6)},
      {DnsSection::authority, read_u16(message, 8)},
      {DnsSection::additional, read_u16(message, 10)},
  }};
  if (questions > 1) {
    return records;
  }
  std::size_t pos = dns_header_size;
  if (questions == 1) {
    std::size_t next = 0;
    read_dns_name(message, pos, &next);
    // The question's text is not needed, only its end; the 4 bytes after it are type and class.
    // Without a known end no record can be located, so the list stays empty.
    if (next == 0 || next + 4 > message.size()) {
      return records;
    }
    pos = next + 4;
  }
  for (const auto& [section, count] : sections) {
    // A count larger than the message holds ends at the message's end: every record takes at least
    // eleven bytes, so the walk is bounded by the datagram's size.
    for (std::uint32_t i = 0; i < count; ++i) {
      std::size_t next = 0;
      auto name = read_dns_name(message, pos, &next);
      if (next == 0 || next + record_fixed_size > message.size()) {
        return records;
      }
      DnsRecord record;
      record.section = section;
      record.type = read_u16(message, next);
      record.rclass = read_u16(message, next + 2);
      record.ttl = read_u32(message, next + 4);
      record.data_length = read_u16(message, next + 8);
      const std::size_t data_start = next + record_fixed_size;
      if (data_start + record.data_length > message.size()) {
        return records;
      }
      // pos moves to the next record before the name and data are judged, so a record with a bad
      // name or malformed data is left out without disturbing those after it.
      pos = data_start + record.data_length;
      if (!name) {
        continue;
      }
      record.name = std::move(*name);
      if (decode_data(message, data_start, record)) {
        records.push_back(std::move(record));
      }
    }
  }
  return records;
}

}  // namespace mdns
