#pragma once
// Bytes from the network made into text that is safe to print on one line and to put into JSON:
// control bytes, the backslash, bytes that are not part of valid UTF-8, and the Unicode line
// breaks U+0085, U+2028 and U+2029 are written as \DDD (decimal, one escape per byte, as in DNS
// master files). Valid UTF-8 passes unchanged, so the result is always valid UTF-8 and an escape
// always stands for exactly one byte.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace mdns {

void append_wire_text(std::string& out, std::span<const std::uint8_t> bytes);

// The text with ASCII letters in lower case: DNS names and TXT keys compare without regard to ASCII
// case (RFC 1035 2.3.3, RFC 6763 6.4).
std::string ascii_lower(std::string_view text);

// The length of the longest start of text that is at most max_length bytes long and does not end
// inside a UTF-8 sequence.
std::size_t utf8_cut_length(std::string_view text, std::size_t max_length);

}  // namespace mdns
