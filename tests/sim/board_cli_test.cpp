// The board's command line as the updater meets it over interface A: wake-up, identity, prompt,
// and what a wrong line setting does to it.
#include <ostream>
#include <chrono>
#include <string>

#include <ftdi.h>
#include <gtest/gtest.h>

#include "sim/sim.hpp"
#include "sim_client.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using sim_test::Client;

// Talks to a simulated board through the FTDI interface and checks what it answers. A test puts
// its settings for interface A into a scenario of one chip at bus 1, ports 2 and 3, loads it,
// opens that chip as 1-2.3 and sets the line; the scenario comes first because it defines the chip
// to open. Commands ending in LF CR are then written and the replies compared, in places also the
// simulator's report. Simulated timing is off unless asked for.
json board(json params, bool timing = false) {
  params["model"] = "board-cli";
  return {{"timing", timing},
          {"chips", json::array({{{"vid", "0x0403"}, {"pid", "0x6010"}, {"bus", 1}, {"ports", {2, 3}},
                                  {"interfaces", {{"A", params}}}}})}};
}

const json identity = json::parse(R"({"model": "KVX-8", "web": "2.1.0", "dsp": {"hw": "3", "fw": "1.4.2"}})");

// dump() without an indent writes no spaces, and the keys come out sorted, dsp before model before
// web. The board's reply is compared with this text exactly.
std::string identity_text() { return json({{"id", identity}}).dump(); }

// A board on interface A of the chip at 1-2.3, opened and set to the board's line.
class SimBoardCli : public testing::Test {
 protected:
  void start(json params) {
    sim::load_scenario(board(std::move(params)));
    ASSERT_EQ(client.open("1-2.3"), 0);
    client.set_board_line();
  }
  Client client;
};

TEST_F(SimBoardCli, WakeUpIsAnsweredWithLineEndAndPrompt) {
  start({{"prompt", "ABC>"}});
  ASSERT_EQ(client.write("\n\r"), 2);
  EXPECT_EQ(client.read_until("ABC>", 500ms), "\r\nABC>");
}

TEST_F(SimBoardCli, IdentityComesAsCompactJsonThenPrompt) {
  start({{"identity", identity}});
  ASSERT_EQ(client.write("id\n\r"), 4);
  const auto reply = client.read_until("KVX>", 500ms);
  ASSERT_EQ(reply, identity_text() + "\r\nKVX>");
  EXPECT_EQ(json::parse(reply.substr(0, reply.find("\r\n")))["id"], identity);
}

TEST_F(SimBoardCli, RawReplyReplacesTheJson) {
  // The text is broken JSON and must go out as it is, with line end and prompt still behind it.
  start({{"id_reply_raw", "{\"id\": {\"model\": "}, {"prompt", "kvx>"}});
  ASSERT_EQ(client.write("id\n\r"), 4);
  EXPECT_EQ(client.read_until("kvx>", 500ms), "{\"id\": {\"model\": \r\nkvx>");
}

TEST_F(SimBoardCli, CommandsAreSeparatedByLfCrAndRecorded) {
  start({{"identity", identity}});
  // 2 + 4 + 9 bytes make three commands, the first of them empty.
  ASSERT_EQ(client.write("\n\rid\n\rversion\n\r"), 15);
  // Three prompts are due, so the read goes by time and not by a prompt.
  const auto text = client.read_for(100ms);
  EXPECT_EQ(text, "\r\nKVX>" + identity_text() + "\r\nKVX>" + "unknown command\r\nKVX>");
  const auto device = sim::report()["chips"][0]["interfaces"]["A"]["device"];
  EXPECT_EQ(device["commands"], json::array({"", "id", "version"}));
}

TEST_F(SimBoardCli, SilentBoardAnswersNothing) {
  start({{"silent", true}});
  ASSERT_EQ(client.write("\n\rid\n\r"), 6);
  EXPECT_EQ(client.read_for(50ms), "");
}

struct LineCase {
  const char* name;
  int baudrate;
  ftdi_bits_type bits;
  ftdi_stopbits_type stop;
  ftdi_parity_type parity;
  bool answered;
};

// The case as gtest shows it in test output.
void PrintTo(const LineCase& c, std::ostream* out) {
  *out << c.name;
}

class SimBoardCliLine : public testing::TestWithParam<LineCase> {};

TEST_P(SimBoardCliLine, OnlyTheBoardsOwnLineSettingIsUnderstood) {
  // set_board_line is not called here, since the line setting is what the case varies.
  sim::load_scenario(board(json::object()));
  Client client;
  ASSERT_EQ(client.open("1-2.3"), 0);
  const auto& c = GetParam();
  ASSERT_EQ(ftdi_set_baudrate(client.ctx(), c.baudrate), 0);
  ASSERT_EQ(ftdi_set_line_property(client.ctx(), c.bits, c.stop, c.parity), 0);
  ASSERT_EQ(client.write("\n\r"), 2);
  EXPECT_EQ(client.read_for(50ms), c.answered ? "\r\nKVX>" : "");
  const auto device = sim::report()["chips"][0]["interfaces"]["A"]["device"];
  // Both bytes of the wake-up count as garbled when the setting is wrong.
  EXPECT_EQ(device["garbled_bytes"], c.answered ? 0 : 2);
}

// The first row is the board's own setting; each other row departs from it in one point: parity,
// data bits, stop bits or speed.
INSTANTIATE_TEST_SUITE_P(
    Settings, SimBoardCliLine,
    testing::Values(LineCase{"Baud115200_8N1", 115200, BITS_8, STOP_BIT_1, NONE, true},
                    LineCase{"Baud115200_8E1", 115200, BITS_8, STOP_BIT_1, EVEN, false},
                    LineCase{"Baud115200_7N1", 115200, BITS_7, STOP_BIT_1, NONE, false},
                    LineCase{"Baud115200_8N2", 115200, BITS_8, STOP_BIT_2, NONE, false},
                    LineCase{"Baud57600_8N1", 57600, BITS_8, STOP_BIT_1, NONE, false},
                    LineCase{"Baud9600_8N1", 9600, BITS_8, STOP_BIT_1, NONE, false}),
    [](const testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

TEST_F(SimBoardCli, ReplyDelayHoldsTheAnswerBack) {
  // Timing is off in this scenario, yet the reply delay has to be kept.
  start({{"reply_delay_ms", 150}});
  ASSERT_EQ(client.write("id\n\r"), 4);
  EXPECT_EQ(client.read_for(60ms), "") << "nothing before the board's reply delay";
  // No identity was configured, so the test looks for the key alone.
  EXPECT_NE(client.read_until("KVX>", 1000ms).find("\"id\""), std::string::npos);
}

}  // namespace
