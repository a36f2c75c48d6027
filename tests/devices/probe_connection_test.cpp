// Connection probes: the board's command line through "uart-cli", kinds checked elsewhere, and
// kinds taken as reachable.
#include "devices/probe_connection.hpp"

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "tests/devices/board_rig.hpp"

namespace {

using nlohmann::json;

json uart_cli(const json& location) {
  json description = json::parse(R"({"id": "uart-cli", "type": "ftdi",
                                     "params": {"vid": "0x0403", "pid": "0x6010", "interface": "1"}})");
  // A null location leaves the key out of the parameters altogether, which is how the "NoLocation"
  // case describes a board that is not connected.
  if (!location.is_null()) {
    description["params"]["location"] = location;
  }
  return description;
}

// One simulated board and what a probe of it must give. A null for faults sets up none, and says
// is the whole of standard output, which stays empty when the board is reached.
struct ProbeCase {
  const char* name;
  json board;
  json faults;
  json location;
  bool reached;
  std::string says;
};

// The case as gtest shows it in test output.
void PrintTo(const ProbeCase& c, std::ostream* out) {
  *out << c.name;
}

class UartCliProbe : public testing::TestWithParam<ProbeCase> {};

TEST_P(UartCliProbe, ReachesTheBoardOrSaysWhyNot) {
  const ProbeCase& param = GetParam();
  // Bus 1 with the port path {2, 3} is the location "1-2.3" of the cases, so "1-4" finds no chip
  // there.
  board_rig::plug({board_rig::chip(1, {2, 3}, param.board, param.faults)});
  board_rig::StdoutCapture capture;
  EXPECT_EQ(probe_connection(uart_cli(param.location), 1000), param.reached);
  EXPECT_EQ(capture.take(), param.says);
}

// The cases keep the ways to fail apart by their text: a silent board is a timeout, while a chip
// that goes away after one byte is a communication error. "2.3" shows that a key without the bus
// number finds the chip too. In the reply {"id":} the closing brace is the seventh character,
// hence column 7 in the parser's message.
INSTANTIATE_TEST_SUITE_P(
    Boards, UartCliProbe,
    testing::Values(
        ProbeCase{"Answers", board_rig::board("KX-1"), nullptr, "1-2.3", true, ""},
        ProbeCase{"AnswersAtKeyWithoutBus", board_rig::board("KX-1"), nullptr, "2.3", true, ""},
        ProbeCase{"NoChipAtLocation", board_rig::board("KX-1"), nullptr, "1-4", false,
                  "No UART device found: Can't find FTDI USB device for key 1-4"},
        ProbeCase{"SilentBoard", {{"silent", true}}, nullptr, "1-2.3", false,
                  "UART found, but timeout (not powered up/not programmed?): read_response(): timeout"},
        ProbeCase{"ChipVanishes", board_rig::board("KX-1"), {{"unplug_after_bytes", 1}}, "1-2.3", false,
                  "Comm Error on UART: read_response(): error"},
        ProbeCase{"NoLocation", board_rig::board("KX-1"), nullptr, nullptr, false, "USB not connected"},
        ProbeCase{"UnparsableReply", {{"id_reply_raw", "{\"id\":}"}}, nullptr, "1-2.3", false,
                  "[json.exception.parse_error.101] parse error at line 1, column 7: syntax error while parsing "
                  "value - unexpected '}'; expected '[', '{', or a literal"}),
    [](const testing::TestParamInfo<ProbeCase>& info) { return std::string(info.param.name); });

// The board answers after 400 ms, so a limit of 200 ms must give false and one of 1000 ms true.
// Both limits are needed: the first alone would also pass if the board never answered.
TEST(ProbeConnection, ProbeTimeoutBoundsTheIdentityQuery) {
  const json late_board = {{"reply_delay_ms", 400}, {"identity", {{"model", "KX-1"}}}};
  // Takes up what the probe that times out prints. The text is not compared here.
  board_rig::StdoutCapture capture;
  board_rig::plug({board_rig::chip(1, {1}, late_board)});
  EXPECT_FALSE(probe_connection(uart_cli("1-1"), 200));
  // Plugged anew, so that the second probe does not depend on what the first one left behind.
  board_rig::plug({board_rig::chip(1, {1}, late_board)});
  EXPECT_TRUE(probe_connection(uart_cli("1-1"), 1000));
}

TEST(ProbeConnection, KindsWithoutACheckAreTakenAsReachable) {
  // With no chip plugged in, a true result cannot come from a board that answered.
  board_rig::plug({});
  board_rig::StdoutCapture capture;
  EXPECT_TRUE(probe_connection(json::parse(R"({"id": "uart-fpgaflash", "params": {}})"), 1000));
  // This description has no "params" at all, and that must not be an error for a kind without a
  // check.
  EXPECT_TRUE(probe_connection(json::parse(R"({"id": "serial-console"})"), 1000));
  EXPECT_EQ(capture.take(), "");
}

TEST(ProbeConnection, UartCliLackingAParameterFailsNamingIt) {
  json description = uart_cli("1-1");
  // A missing parameter is an error in the description, so it is thrown and names the parameter.
  // An unreachable board, in contrast, gives false and a printed line.
  description["params"].erase("interface");
  try {
    probe_connection(description, 1000);
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Connection \"uart-cli\": parameter \"interface\" must be a number or a numeric text, got nothing");
  }
  // Without an "id" the kind of connection cannot be told, which is an error as well and not taken
  // as reachable.
  EXPECT_THROW(probe_connection(json::parse(R"({"params": {}})"), 1000), std::runtime_error);
}

}  // namespace
