/*
 * Turns received datagrams into request values and response values into wire bytes, with one
 * Spirit grammar for each direction. In parse_request the opcode selects the packet kind, and a
 * packet that breaks off after it raises an expectation failure, which is logged and rethrown. For
 * output, the Karma grammar writes error and option packets whole but only the header of a data
 * packet; generate_response and append_response add the payload themselves. The stream operators
 * give the log form and pass text from the network through escaped().
 */
#include "flashers/dante/tftp_packets.hpp"

#include <algorithm>
#include <iterator>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include <boost/fusion/include/adapt_struct.hpp>
#include <boost/fusion/include/std_pair.hpp>
#include <boost/phoenix/bind/bind_function.hpp>
#include <boost/phoenix/operator.hpp>
#include <boost/spirit/include/karma.hpp>
#include <boost/spirit/include/qi.hpp>
#include <fmt/format.h>

// The members are listed in wire order, because the grammars fill and read them by position. The
// acknowledgment is not adapted; set_block stores its only field.
BOOST_FUSION_ADAPT_STRUCT(tftp::detail::read_request, filename, mode, options)
BOOST_FUSION_ADAPT_STRUCT(tftp::detail::write_request, filename, mode)
BOOST_FUSION_ADAPT_STRUCT(tftp::detail::data_response, block, data)
BOOST_FUSION_ADAPT_STRUCT(tftp::detail::error_response, code, message)
BOOST_FUSION_ADAPT_STRUCT(tftp::detail::option_ack, options)

namespace tftp::detail {
namespace {

namespace qi = boost::spirit::qi;
namespace karma = boost::spirit::karma;
namespace phx = boost::phoenix;

enum opcode : std::uint16_t { rrq = 1, wrq = 2, data = 3, ack = 4, error = 5, oack = 6 };

using in_iterator = const char*;

// The mode word in any letter case; anything else is not a mode.
bool mode_from_word(const std::string& word, mode& result) {
  std::string lower(word);
  // Only A to Z are changed, by plain arithmetic, so the result does not depend on the locale and
  // bytes above 0x7F pass unaltered.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  if (lower == "netascii") {
    result = mode::netascii;
  } else if (lower == "octet") {
    result = mode::octet;
  } else if (lower == "mail") {
    result = mode::mail;
  } else {
    return false;
  }
  return true;
}

void set_block(acknowledgment& packet, std::uint16_t block) { packet.block = block; }

struct request_grammar : qi::grammar<in_iterator, request()> {
  request_grammar() : request_grammar::base_type(request_rule, "request") {
    using qi::big_word;
    using qi::lit;
    nul = lit('\0');
    name = *~qi::standard::char_('\0');
    // The whole word is collected first, then mode_from_word decides through _pass. An unknown
    // mode therefore fails the rule, and the expectation operator before it in the request rules
    // turns that into an exception.
    mode_name = qi::as_string[*~qi::standard::char_('\0')]
        [qi::_pass = phx::bind(&mode_from_word, qi::_1, qi::_val)];
    // A name without its 0 byte just ends the list, which is also how the end of the datagram
    // stops the loop. After a terminated name the value is mandatory: "blksize" and its 0 byte
    // with nothing behind them throws.
    options = *((name >> nul) > name > nul);
    read_rule = big_word(opcode::rrq) > name > nul > mode_name > nul > options;
    // The options are still checked for form, but omit drops their values since write_request has
    // no member for them.
    write_rule = big_word(opcode::wrq) > name > nul > mode_name > nul > qi::omit[options];
    ack_rule = big_word(opcode::ack) > big_word[phx::bind(&set_block, qi::_val, qi::_1)];
    error_rule = big_word(opcode::error) > big_word > (name >> -nul);
    // The opcodes differ, so at most one alternative gets past its first two bytes. If none does,
    // the parse returns false instead of throwing.
    request_rule = read_rule | write_rule | ack_rule | error_rule;

    // These names end up in the expectation failure, and so in the log line that parse_request
    // writes.
    nul.name("terminator");
    name.name("name");
    mode_name.name("mode_name");
    options.name("options");
    request_rule.name("request");
  }

  qi::rule<in_iterator> nul;
  qi::rule<in_iterator, std::string()> name;
  qi::rule<in_iterator, mode()> mode_name;
  qi::rule<in_iterator, option_list()> options;
  qi::rule<in_iterator, read_request()> read_rule;
  qi::rule<in_iterator, write_request()> write_rule;
  qi::rule<in_iterator, acknowledgment()> ack_rule;
  qi::rule<in_iterator, error_response()> error_rule;
  qi::rule<in_iterator, request()> request_rule;
};

using out_iterator = std::back_insert_iterator<std::string>;

// Error packets and option acknowledgements are generated whole; a data packet's header is
// generated and its payload appended in one piece, since a block is up to 64 KiB of file bytes.
struct response_grammar : karma::grammar<out_iterator, response()> {
  response_grammar() : response_grammar::base_type(response_rule, "response") {
    using karma::big_word;
    using karma::byte_;
    data_header_rule = big_word(opcode::data) << big_word;
    // omit consumes the payload attribute without writing it, so whoever uses this rule has to
    // append the bytes afterwards.
    data_rule = data_header_rule << karma::omit[*byte_];
    error_rule = big_word(opcode::error) << big_word << *byte_ << byte_(0);
    pairs_rule = *(karma::string << byte_(0) << karma::string << byte_(0));
    oack_rule = big_word(opcode::oack) << pairs_rule;
    response_rule = data_rule | error_rule | oack_rule;

    data_rule.name("data");
    error_rule.name("error");
    response_rule.name("response");
  }

  // Takes the block number alone, which lets append_response use it without building a
  // data_response variant.
  karma::rule<out_iterator, std::uint16_t()> data_header_rule;
  karma::rule<out_iterator, data_response()> data_rule;
  karma::rule<out_iterator, error_response()> error_rule;
  karma::rule<out_iterator, option_list()> pairs_rule;
  karma::rule<out_iterator, option_ack()> oack_rule;
  karma::rule<out_iterator, response()> response_rule;
};

// Built once, on the first call, and shared as a constant afterwards.
const request_grammar& request_parser() {
  static const request_grammar grammar;
  return grammar;
}

const response_grammar& response_generator() {
  static const response_grammar grammar;
  return grammar;
}

}  // namespace

request parse_request(std::string_view datagram, std::ostream& log) {
  in_iterator first = datagram.data();
  const in_iterator last = datagram.data() + datagram.size();
  request result;
  try {
    if (!qi::parse(first, last, request_parser(), result)) {
      throw std::runtime_error(std::string(parse_failed_text));
    }
  } catch (const qi::expectation_failure<in_iterator>& failure) {
    log << expected_log_prefix << failure.what_ << std::endl;
    throw;
  }
  return result;
}

std::string generate_response(const response& packet) {
  std::string wire;
  out_iterator sink(wire);
  if (!karma::generate(sink, response_generator(), packet)) {
    throw std::runtime_error(std::string(generate_failed_text));
  }
  if (const auto* data = boost::get<data_response>(&packet)) wire += data->data;
  return wire;
}

// Whatever out already holds stays in front, so a caller reusing a buffer clears it first. Block 1
// with the data "abc" appends 00 03 00 01 61 62 63.
void append_response(std::string& out, const data_response& packet) {
  out_iterator sink(out);
  if (!karma::generate(sink, response_generator().data_header_rule, packet.block)) {
    throw std::runtime_error(std::string(generate_failed_text));
  }
  out += packet.data;
}

std::string escaped(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  for (const char c : text) {
    // Where char is signed, a byte such as 0xC3 would be negative and count as below 0x20; the
    // cast keeps it unescaped. A line feed becomes \x0A and a backslash \x5C, so an escape in the
    // log is never text the peer sent.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == '\\') {
      shown += fmt::format("\\x{:02X}", byte);
    } else {
      shown += c;
    }
  }
  return shown;
}

// The mode appears as its number: a request for fw.bin in octet mode with one option prints as
// (fw.bin 1 [ (blksize 1400)]).
std::ostream& operator<<(std::ostream& out, const read_request& packet) {
  out << '(' << escaped(packet.filename) << ' ' << static_cast<int>(packet.mode) << " [";
  for (const auto& [name, value] : packet.options) out << " (" << escaped(name) << ' ' << escaped(value) << ')';
  return out << "])";
}

std::ostream& operator<<(std::ostream& out, const write_request& packet) {
  return out << '(' << escaped(packet.filename) << ' ' << static_cast<int>(packet.mode) << ')';
}

std::ostream& operator<<(std::ostream& out, const error_response& packet) {
  return out << '(' << packet.code << ' ' << escaped(packet.message) << ')';
}

std::ostream& operator<<(std::ostream& out, const acknowledgment& packet) {
  return out << '(' << packet.block << ')';
}

}  // namespace tftp::detail
