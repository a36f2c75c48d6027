#pragma once
// TFTP packets (RFC 1350 with the option extension of RFC 2347): what the server reads from a
// client and what it sends back. All 16-bit fields travel big-endian.
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/variant.hpp>

namespace tftp::detail {

enum class mode { netascii = 0, octet = 1, mail = 2 };

// (name, value) in the order the peer wrote them; bytes other than 0.
using option = std::pair<std::string, std::string>;
using option_list = std::vector<option>;

struct read_request {
  std::string filename;
  detail::mode mode = detail::mode::octet;
  option_list options;
};

struct write_request {
  std::string filename;
  detail::mode mode = detail::mode::octet;
};

struct acknowledgment {
  std::uint16_t block = 0;
};

// An error packet, sent by us or by a client that gives up a transfer.
struct error_response {
  std::uint16_t code = 0;
  std::string message;
};

using request = boost::variant<read_request, write_request, acknowledgment, error_response>;

struct data_response {
  std::uint16_t block = 0;
  std::string data;
};

struct option_ack {
  option_list options;
};

using response = boost::variant<data_response, error_response, option_ack>;

inline constexpr std::string_view parse_failed_text = "Error in parsing request";
inline constexpr std::string_view expected_log_prefix = "Error in request, expected: ";
inline constexpr std::string_view generate_failed_text = "Error generating response.";

// Parses one datagram (an error packet's message may lack its terminating 0 byte). Bytes after a
// complete packet are ignored. Throws std::runtime_error with
// parse_failed_text when no packet kind matches (unknown opcode, fewer than two bytes), and a
// std::runtime_error naming the missing element when a request breaks off after its opcode; that
// case is first written to the log as one line (expected_log_prefix + the element).
request parse_request(std::string_view datagram, std::ostream& log);

// The wire form of a packet; throws std::runtime_error(generate_failed_text) when it cannot be
// generated.
std::string generate_response(const response& packet);

// The wire form of a data packet appended to out (no copy of the data into a response variant).
void append_response(std::string& out, const data_response& packet);

// Log forms: "(name mode [ (opt value)...])", "(name mode)", "(block)", "(code message)". Texts
// from the network are printed with escaped():
std::ostream& operator<<(std::ostream& out, const read_request& packet);
std::ostream& operator<<(std::ostream& out, const write_request& packet);
std::ostream& operator<<(std::ostream& out, const acknowledgment& packet);
std::ostream& operator<<(std::ostream& out, const error_response& packet);

// The text with every control byte (below 0x20, and 0x7F) and every backslash written as \xHH,
// so that a name from the network cannot break or forge a log line.
std::string escaped(std::string_view text);

}  // namespace tftp::detail
