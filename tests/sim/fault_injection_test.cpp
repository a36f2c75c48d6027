// Faults a scenario injects into a chip: it vanishes from the bus after some bytes or some time,
// a byte is changed on its way, or the device stops answering while USB stays up.
#include <ostream>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <ftdi.h>
#include <gtest/gtest.h>

#include "sim/sim.hpp"
#include "sim_client.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using sim_test::Client;

// Puts one chip at bus 1, ports 2 and 3, which is the key "1-2.3" that the tests open. `faults`
// goes into the chip unchanged, so nullptr leaves a JSON null there.
json board_with(json faults) {
  return {{"timing", false},
          {"chips", json::array({{{"vid", "0x0403"}, {"pid", "0x6010"}, {"bus", 1}, {"ports", {2, 3}},
                                  {"interfaces", {{"A", {{"model", "board-cli"}}}}},
                                  {"faults", faults}}})}};
}

// Opens the board and runs the wake-up exchange: 2 bytes out, 6 bytes back.
void wake(Client& client) {
  // A failed ASSERT leaves this helper but not the test that called it, so the test then runs on
  // with a board that is not awake. ASSERT also needs the function to return void.
  ASSERT_EQ(client.open("1-2.3"), 0);
  client.set_board_line();
  ASSERT_EQ(client.write("\n\r"), 2);
  ASSERT_EQ(client.read_for(20ms), "\r\nKVX>");
}

// Pairs a libftdi call with what it must give once the chip is gone. The code depends on the
// function: -4 for the bulk transfers, -2 for setting baud rate or latency, -1 for the rest.
struct VanishedCall {
  const char* name;
  std::function<int(ftdi_context*)> call;
  int code;
  const char* text;
};

// At namespace scope, so the read and write lambdas can use it without a capture. Its content does
// not matter, as both calls are expected to fail.
unsigned char vanished_buffer[16];

// No row closes the context, so the rows can run one after another on the same client.
const VanishedCall vanished_calls[] = {
    {"read", [](ftdi_context* c) { return ftdi_read_data(c, vanished_buffer, 16); }, -4, "usb bulk read failed"},
    {"write", [](ftdi_context* c) { return ftdi_write_data(c, vanished_buffer, 16); }, -4, "usb bulk write failed"},
    {"baudrate", [](ftdi_context* c) { return ftdi_set_baudrate(c, 115200); }, -2, "Setting new baudrate failed"},
    {"line", [](ftdi_context* c) { return ftdi_set_line_property(c, BITS_8, STOP_BIT_1, NONE); }, -1,
     "Setting new line property failed"},
    {"reset", [](ftdi_context* c) { return ftdi_usb_reset(c); }, -1, "FTDI reset failed"},
    {"purge", [](ftdi_context* c) { return ftdi_tcioflush(c); }, -1, "FTDI purge of RX buffer failed"},
    {"bitmode", [](ftdi_context* c) { return ftdi_set_bitmode(c, 0x4F, BITMODE_SYNCBB); }, -1,
     "unable to configure bitbang mode. Perhaps not a BM/2232C type chip?"},
    {"set_latency", [](ftdi_context* c) { return ftdi_set_latency_timer(c, 1); }, -2, "unable to set latency timer"},
    {"get_latency", [](ftdi_context* c) { unsigned char l; return ftdi_get_latency_timer(c, &l); }, -1,
     "reading latency timer failed"},
    {"dtr", [](ftdi_context* c) { return ftdi_setdtr(c, 1); }, -1, "set dtr failed"},
};

// Needs a client that opened "1-2.3" and whose chip has already vanished. The loss is checked from
// three sides: the old handle, a new enumeration and the rig's report.
void expect_vanished(Client& client) {
  for (const auto& c : vanished_calls) {
    // The rows share the two checks below, so the trace is what tells which call failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(client.ctx()), c.code);
    // The context keeps just its latest error, so the text is checked before the next row runs.
    EXPECT_STREQ(ftdi_get_error_string(client.ctx()), c.text);
  }
  EXPECT_TRUE(sim_test::list_keys(0x0403, 0x6010).empty()) << "a vanished chip is not enumerated";
  Client again;
  // A fresh context has no stale handle, so this failure comes from the lookup itself.
  EXPECT_NE(again.open("1-2.3"), 0);
  EXPECT_FALSE(sim::report()["chips"][0]["plugged"].get<bool>());
}

TEST(SimFaults, UnplugAfterBytesFailsTheCrossingTransferAndEveryLaterCall) {
  sim::load_scenario(board_with({{"unplug_after_bytes", 10}}));
  Client client;
  wake(client);   // 8 bytes have crossed
  // With a limit of 10 and 8 bytes used, "id" still crosses and the line end does not. The write
  // reports -4, not a short count of 2.
  EXPECT_EQ(client.write("id\n\r"), -4);
  EXPECT_STREQ(ftdi_get_error_string(client.ctx()), "usb bulk write failed");
  expect_vanished(client);
  // The two bytes before the unplug reached the board, the line end did not.
  EXPECT_EQ(sim::report()["chips"][0]["interfaces"]["A"]["device"]["commands"], json::array({""}));
}

TEST(SimFaults, ChipPluggedInAtALaterListingIsMissingFromEarlierOnes) {
  json scenario = board_with(nullptr);
  // A deep copy, so the new ports and fault leave the chip at "1-2.3" as it was.
  json late = scenario["chips"][0];
  late["ports"] = {4};
  late["faults"] = {{"plug_in_at_listing", 3}};
  // Inserted in front because the listing follows scenario order: "1-4" is expected before "1-2.3"
  // below.
  scenario["chips"].insert(scenario["chips"].begin(), late);
  sim::load_scenario(scenario);
  EXPECT_EQ(sim_test::list_keys(0x0403, 0x6010), std::vector<std::string>{"1-2.3"});
  Client early;
  EXPECT_NE(early.open("1-4"), 0) << "opening lists the bus too: the second listing";
  // Third listing, after list_keys and the failed open, so the late chip shows up here.
  EXPECT_EQ(sim_test::list_keys(0x0403, 0x6010), (std::vector<std::string>{"1-4", "1-2.3"}));
  Client client;
  EXPECT_EQ(client.open("1-4"), 0);
}

TEST(SimFaults, UnplugAfterTimeSinceOpen) {
  sim::load_scenario(board_with({{"unplug_after_ms", 60}}));
  Client client;
  wake(client);
  // The wake-up spends at least the 20 ms of its read_for. Sleeping 80 ms more passes the 60 ms
  // limit on its own, however long the wake-up took.
  std::this_thread::sleep_for(80ms);
  expect_vanished(client);
}

// `corrupt` becomes the single entry of the chip's "corrupt" list; `reply` is what the host must
// read after sending `command` under that fault.
struct CorruptionCase {
  const char* name;
  json corrupt;
  std::string command;
  std::string reply;
};

// The case as gtest shows it in test output.
void PrintTo(const CorruptionCase& c, std::ostream* out) {
  *out << c.name;
}

// Holds no state: each case loads its own scenario, so byte offsets start again from 0.
class SimCorruption : public testing::TestWithParam<CorruptionCase> {};

TEST_P(SimCorruption, ChangesExactlyTheByteAtTheOffset) {
  sim::load_scenario(board_with({{"corrupt", json::array({GetParam().corrupt})}}));
  Client client;
  // Opened by hand instead of through wake(), whose 2 bytes out and 6 back would move the stream
  // past the offsets under test.
  ASSERT_EQ(client.open("1-2.3"), 0);
  client.set_board_line();
  ASSERT_EQ(client.write(GetParam().command), static_cast<int>(GetParam().command.size()));
  EXPECT_EQ(client.read_for(20ms), GetParam().reply);
  // Later exchanges are untouched.
  ASSERT_EQ(client.write("\n\r"), 2);
  EXPECT_EQ(client.read_for(20ms), "\r\nKVX>");
}

// ToHost flips byte 2 of "\r\nKVX>": 'K' 0x4B xor 0x20 is 0x6B, 'k'. ToDevice turns 'i' 0x69 into
// 0x68, so the board sees "hd" and answers that it knows no such command. OtherInterface aims at B
// while the traffic runs on A, so the reply stays whole.
INSTANTIATE_TEST_SUITE_P(
    Directions, SimCorruption,
    testing::Values(
        CorruptionCase{"ToHost", {{"interface", "A"}, {"direction", "to_host"}, {"offset", 2}, {"xor", "0x20"}},
                       "\n\r", "\r\nkVX>"},
        CorruptionCase{"ToDevice", {{"interface", "A"}, {"direction", "to_device"}, {"offset", 0}, {"xor", 1}},
                       "id\n\r", "unknown command\r\nKVX>"},
        CorruptionCase{"OtherInterface", {{"interface", "B"}, {"direction", "to_host"}, {"offset", 0}}, "\n\r",
                       "\r\nKVX>"}),
    [](const testing::TestParamInfo<CorruptionCase>& info) { return std::string(info.param.name); });

TEST(SimFaults, DeviceStopsAnsweringButUsbStays) {
  // Same sum as for the unplug: 8 bytes of wake-up leave room for "id" but not for its line end.
  sim::load_scenario(board_with({{"stop_answering_after_bytes", 10}}));
  Client client;
  wake(client);
  // All 4 bytes count as written although the board takes in just two, since the USB side still
  // accepts the transfer.
  ASSERT_EQ(client.write("id\n\r"), 4);
  EXPECT_EQ(client.read_for(30ms), "");
  ASSERT_EQ(client.write("\n\r"), 2);
  EXPECT_EQ(client.read_for(30ms), "");
  // Control requests go to the chip and not to the board behind it, so they still succeed.
  EXPECT_EQ(ftdi_set_baudrate(client.ctx(), 115200), 0);
  EXPECT_EQ(ftdi_usb_reset(client.ctx()), 0);
  const auto chip = sim::report()["chips"][0];
  EXPECT_TRUE(chip["plugged"].get<bool>());
  EXPECT_TRUE(chip["silent"].get<bool>());
  // The one empty command is the wake-up's bare line end; neither "id" nor the second "\n\r" added
  // another.
  EXPECT_EQ(chip["interfaces"]["A"]["device"]["commands"], json::array({""}));
}

}  // namespace
