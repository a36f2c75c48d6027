/*
 * Feeds hand-built datagrams to the TFTP request parser and compares the encoded responses byte
 * for byte, with no socket involved. Good packets go through parse and are checked by field or by
 * the text they print; broken ones are checked by the exception and by what the parser logged. The
 * tests share no state, so their order does not matter.
 */
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "flashers/dante/tftp_packets.hpp"
#include "tests/flashers/dante/tftp_rig.hpp"

// A namespace of this file's own, so that its `using namespace tftp::detail` stays here when the build
// joins test files into one translation unit.
namespace tftp_packets_test {
namespace {

using namespace tftp::detail;
using tftp_test::u16;

request parse(const std::string& bytes, std::string* log = nullptr) {
  std::ostringstream out;
  try {
    auto result = parse_request(bytes, out);
    if (log) *log = out.str();
    return result;
  } catch (...) {
    // The parser's message has to be copied out before rethrowing: the stream dies with this
    // frame, and the broken cases compare the log after catching.
    if (log) *log = out.str();
    throw;
  }
}

template <typename T>
std::string printed(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

TEST(TftpPackets, ReadRequestKeepsNameModeAndOptionsInOrder) {
  // boost::get throws if the parser chose another packet type, so a wrong choice fails the test
  // here.
  const auto packet = boost::get<read_request>(
      parse(tftp_test::read_request("image.bin", "OcTeT", {{"blksize", "1432"}, {"tsize", "0"}})));
  EXPECT_EQ(packet.filename, "image.bin");
  EXPECT_EQ(packet.mode, mode::octet);
  // The printed form shows the mode as a number, 1 for octet, and lists the options in the order
  // they arrived.
  EXPECT_EQ(printed(packet), "(image.bin 1 [ (blksize 1432) (tsize 0)])");
  const auto bare = boost::get<read_request>(parse(tftp_test::read_request("image.bin", "netascii")));
  EXPECT_EQ(printed(bare), "(image.bin 0 [])");
}

TEST(TftpPackets, WriteRequestDropsItsOptionsAndAckCarriesItsBlock) {
  // The length is given because a plain literal would stop at its first zero byte: 7 + 5 + 8 + 2 =
  // 22, terminators included.
  const auto write = boost::get<write_request>(parse(u16(2) + std::string("up.bin\0mail\0blksize\0" "9\0", 22)));
  EXPECT_EQ(printed(write), "(up.bin 2)");
  // Bytes after the block number are ignored, and the highest 16-bit block number survives
  // unchanged.
  EXPECT_EQ(printed(boost::get<acknowledgment>(parse(u16(4) + u16(65535) + "trailing"))), "(65535)");
}

// A client that gives up sends an error packet; some leave out the message's terminator.
TEST(TftpPackets, ErrorPacketsParseWithOrWithoutTheirEnd) {
  const auto ended = boost::get<error_response>(parse(u16(5) + u16(8) + std::string("no options\0", 11)));
  EXPECT_EQ(ended.code, 8u);
  EXPECT_EQ(ended.message, "no options");
  EXPECT_EQ(boost::get<error_response>(parse(u16(5) + u16(0) + "cut")).message, "cut");
  EXPECT_EQ(printed(boost::get<error_response>(parse(u16(5) + u16(3) + std::string("", 0)))), "(3 )");
}

// Names from the network cannot break or forge a log line.
TEST(TftpPackets, LogFormsEscapeControlBytesAndBackslashes) {
  const auto packet = boost::get<read_request>(
      parse(tftp_test::read_request("a\nINFO: b\\c\x7f", "octet", {{"\x1b[2J", "1\r"}})));
  // The backslash is escaped too, as \x5C; otherwise a name holding the four characters \x0A would
  // log the same as a real newline.
  EXPECT_EQ(printed(packet), "(a\\x0AINFO: b\\x5Cc\\x7F 1 [ (\\x1B[2J 1\\x0D)])");
  // Bytes of 0x80 and above pass through, so UTF-8 names stay readable in the log.
  EXPECT_EQ(escaped("plain /path\xc3\xa9"), "plain /path\xc3\xa9");
}

TEST(TftpPackets, NamesAndValuesCarryEveryByteButZero) {
  const std::string name("\xff\x01/a b\x80", 7);
  const auto packet = boost::get<read_request>(parse(tftp_test::read_request(name, "octet", {{"", ""}})));
  EXPECT_EQ(packet.filename, name);
  ASSERT_EQ(packet.options.size(), 1u);
  EXPECT_EQ(packet.options[0], option("", ""));
}

struct BrokenCase {
  std::string name;
  std::string bytes;
  std::string error_or_expected;  // "" for a plain parse failure, else the expected element
};
// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes.
void PrintTo(const BrokenCase& c, std::ostream* out) { *out << c.name; }

class TftpBrokenPackets : public testing::TestWithParam<BrokenCase> {};

TEST_P(TftpBrokenPackets, FailWithoutEndingTheParser) {
  const auto& c = GetParam();
  std::string log;
  try {
    parse(c.bytes, &log);
    FAIL() << "parsed";
  } catch (const std::runtime_error& error) {
    // There are two kinds of failure. Opcode 77 matches no request, so the log stays empty and
    // only the exception tells; opcode 5 with a single byte after it is already known to be an
    // error packet, so the log names the element that was expected next.
    if (c.error_or_expected.empty()) {
      EXPECT_STREQ(error.what(), "Error in parsing request");
      EXPECT_EQ(log, "");
    } else {
      EXPECT_EQ(log, "Error in request, expected: " + c.error_or_expected + "\n");
    }
  }
}

// The explicit lengths decide what is cut off. ModeWithoutEnd takes 7 bytes, 2 for the name and 5
// for the mode, leaving out the literal's implicit zero; OptionWithoutValue takes 2 + 6 + 8 = 16
// and ends right after the option's name.
INSTANTIATE_TEST_SUITE_P(
    Grammar, TftpBrokenPackets,
    testing::Values(BrokenCase{"Empty", "", ""}, BrokenCase{"OneByte", std::string(1, '\0'), ""},
                    BrokenCase{"DataOpcode", u16(3) + u16(1) + "x", ""},
                    BrokenCase{"ErrorWithoutCode", u16(5) + "x", "<big-endian binary>"},
                    BrokenCase{"UnknownOpcode", u16(77) + "x", ""},
                    BrokenCase{"NameWithoutEnd", u16(1) + "image.bin", "<terminator>"},
                    BrokenCase{"UnknownMode", u16(1) + std::string("f\0binary\0", 9), "<mode_name>"},
                    BrokenCase{"ModeWithoutEnd", u16(1) + std::string("f\0octet", 7), "<terminator>"},
                    BrokenCase{"OptionWithoutValue", u16(1) + std::string("f\0octet\0blksize\0", 16), "<terminator>"},
                    BrokenCase{"WriteUnknownMode", u16(2) + std::string("f\0\0", 3), "<mode_name>"},
                    BrokenCase{"AckOneByte", u16(4) + "x", "<big-endian binary>"}),
    [](const auto& info) { return info.param.name; });

TEST(TftpPackets, ResponsesHaveTheirWireForms) {
  // Data goes out raw, zero bytes included and without a terminator, whereas the error text below
  // gains one: 17 characters make 18 bytes.
  EXPECT_EQ(generate_response(data_response{0x1234, std::string("a\0\xff", 3)}), u16(3) + u16(0x1234) + std::string("a\0\xff", 3));
  EXPECT_EQ(generate_response(data_response{65535, ""}), u16(3) + u16(65535));
  EXPECT_EQ(generate_response(error_response{1, "x cannot be found"}), u16(5) + u16(1) + std::string("x cannot be found\0", 18));
  EXPECT_EQ(generate_response(option_ack{}), u16(6));
  // The literals are split after \0 because a following octal digit would join the escape: \01432
  // would be read as the byte \014 and then 32.
  EXPECT_EQ(generate_response(option_ack{{{"blksize", "1432"}, {"tsize", "7"}}}),
            u16(6) + std::string("blksize\0" "1432\0tsize\0" "7\0", 21));
}

}  // namespace
}  // namespace tftp_packets_test
