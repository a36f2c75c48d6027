/*
 * Scans network bytes from left to right, copying harmless characters and escaping the rest, with
 * one UTF-8 check deciding how far each step moves. Separate helpers lower ASCII case and shorten
 * text without splitting a character.
 */
#include "devices/mdns/mdns_wire_text.hpp"

#include <fmt/format.h>

namespace mdns {
namespace {

bool is_continuation(std::uint8_t byte) { return (byte & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 sequence (RFC 3629) of two to four bytes starting at pos, or 0:
// no overlong forms, no surrogates, nothing beyond U+10FFFF.
std::size_t multibyte_length(std::span<const std::uint8_t> bytes, std::size_t pos) {
  const std::uint8_t lead = bytes[pos];
  std::size_t length = 0;
  std::uint8_t second_low = 0x80;
  std::uint8_t second_high = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // The second byte's range shuts out overlong forms after 0xE0 and 0xF0, surrogates after 0xED,
    // and values beyond U+10FFFF after 0xF4.
    if (lead == 0xE0) second_low = 0xA0;
    if (lead == 0xED) second_high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) second_low = 0x90;
    if (lead == 0xF4) second_high = 0x8F;
  } else {
    return 0;
  }
  // The length test comes first, so a sequence cut off at the end is not read past.
  if (pos + length > bytes.size() || bytes[pos + 1] < second_low || bytes[pos + 1] > second_high) {
    return 0;
  }
  for (std::size_t i = 2; i < length; ++i) {
    if (!is_continuation(bytes[pos + i])) {
      return 0;
    }
  }
  return length;
}

// U+0085 (next line), U+2028 (line separator) and U+2029 (paragraph separator) end a line for
// many readers of the output.
bool is_line_break(std::span<const std::uint8_t> sequence) {
  if (sequence.size() == 2) {
    return sequence[0] == 0xC2 && sequence[1] == 0x85;
  }
  return sequence.size() == 3 && sequence[0] == 0xE2 && sequence[1] == 0x80 &&
         (sequence[2] == 0xA8 || sequence[2] == 0xA9);
}

void append_escaped(std::string& out, std::span<const std::uint8_t> bytes) {
  for (const std::uint8_t byte : bytes) {
    // Three fixed digits keep a following digit apart: byte 10 and then "5" give \0105.
    out += fmt::format("\\{:03d}", byte);
  }
}

}  // namespace

void append_wire_text(std::string& out, std::span<const std::uint8_t> bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::uint8_t byte = bytes[pos];
    if (byte < 0x80) {
      // Escaping the backslash itself, as \092, keeps literal text from looking like an escape.
      if (byte < 0x20 || byte == 0x7F || byte == '\\') {
        append_escaped(out, bytes.subspan(pos, 1));
      } else {
        out += static_cast<char>(byte);
      }
      ++pos;
      continue;
    }
    const std::size_t length = multibyte_length(bytes, pos);
    if (length == 0) {
      // Only one byte is consumed, so valid text after it survives: E2 41 becomes \226A.
      append_escaped(out, bytes.subspan(pos, 1));
      ++pos;
      continue;
    }
    const auto sequence = bytes.subspan(pos, length);
    if (is_line_break(sequence)) {
      append_escaped(out, sequence);
    } else {
      out.append(reinterpret_cast<const char*>(sequence.data()), sequence.size());
    }
    pos += length;
  }
}

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    // Bytes from 0x80 up are untouched and no locale is involved, so UTF-8 stays intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

std::size_t utf8_cut_length(std::string_view text, std::size_t max_length) {
  if (text.size() <= max_length) {
    return text.size();
  }
  std::size_t length = max_length;
  // text[length] is the first byte cut off; a continuation byte there means the cut splits a
  // character. For 61 C3 A9 and a limit of 2, A9 moves the cut back to 1, where C3 starts a
  // character.
  while (length > 0 && is_continuation(static_cast<std::uint8_t>(text[length]))) {
    --length;
  }
  return length;
}

}  // namespace mdns
