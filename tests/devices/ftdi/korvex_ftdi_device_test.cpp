// The board's command line through KorvexFtdiDevice, against simulated chips.
#include "devices/ftdi/korvex_ftdi_device.hpp"

#include <ostream>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/devices/board_rig.hpp"

namespace {

using nlohmann::json;
using board_rig::pid;
using board_rig::vid;

// libftdi numbers a chip's interfaces from 1; 0 would mean any of them.
constexpr int interface_a = 1;

TEST(KorvexFtdiDevice, IdentityQueryWakesTheBoardThenAsksIdOverA115200_8N1Line) {
  board_rig::plug({board_rig::chip(1, {2, 3}, board_rig::board("KX-200"))});
  {
    // The inner scope destroys the device before the report is read; otherwise the chip would
    // still be open in it. Bus 1 with ports 2 and 3 makes the key "1-2.3".
    KorvexFtdiDevice device(vid, pid, interface_a, "1-2.3");
    EXPECT_EQ(device.query_identity(), json({{"id", board_rig::identity("KX-200")}}));
  }
  const json board = board_rig::board_report(0);
  // The empty command is the wake-up line, and it has to come before "id".
  EXPECT_EQ(board["device"]["commands"], json({"", "id"}));
  EXPECT_EQ(board["device"]["garbled_bytes"], 0);
  EXPECT_EQ(board["line"]["baudrate"], 115200);
  EXPECT_FALSE(board["open"]) << "the chip is closed again when the device object goes";
}

struct PromptCase {
  const char* prompt;
  bool completes;
};

// The case as gtest shows it in test output.
void PrintTo(const PromptCase& c, std::ostream* out) {
  *out << "prompt \"" << c.prompt << (c.completes ? "\" completes" : "\" does not complete");
}

class PromptPattern : public testing::TestWithParam<PromptCase> {};

// Only the last four characters decide, so "xKVX>" completes a reply although a small letter comes
// first, while one space after the bracket in "KVX> " keeps it open.
TEST_P(PromptPattern, OnlyThreeCapitalsAndAngleBracketAtTheVeryEndCompleteAReply) {
  board_rig::plug({board_rig::chip(1, {1}, {{"prompt", GetParam().prompt}, {"identity", {{"model", "KX-1"}}}})});
  KorvexFtdiDevice device(vid, pid, interface_a, "1-1");
  // The cases that never complete wait out a time-out, so a short one keeps them quick.
  device.timeout_ms = 300;
  if (GetParam().completes) {
    EXPECT_EQ(device.query_identity()["id"]["model"], "KX-1");
  } else {
    EXPECT_THROW(device.query_identity(), KorvexFtdiDevice::TimeoutError);
  }
}

INSTANTIATE_TEST_SUITE_P(Prompts, PromptPattern,
                         testing::Values(PromptCase{"KVX>", true}, PromptCase{"ABC>", true},
                                         PromptCase{"xKVX>", true}, PromptCase{"kvx>", false},
                                         PromptCase{"KV>", false}, PromptCase{"KVX> ", false},
                                         PromptCase{"KVX", false}, PromptCase{"K1X>", false}));

TEST(KorvexFtdiDevice, WakePromptAfter150msEndsTheQueryWithTimeoutBeforeAskingId) {
  board_rig::plug({board_rig::chip(1, {1}, {{"wake_delay_ms", 150}, {"identity", {{"model", "KX-1"}}}})});
  {
    KorvexFtdiDevice device(vid, pid, interface_a, "1-1");
    // The wake exchange has a limit of its own, shorter than 150 ms, so a late prompt ends the
    // query whatever timeout_ms allows for the reply.
    EXPECT_THROW(device.query_identity(), KorvexFtdiDevice::TimeoutError);
  }
  // Only the wake-up line reached the board: after a failed wake, "id" is not sent.
  EXPECT_EQ(board_rig::board_report(0)["device"]["commands"], json({""}));
}

struct ReplyDelayCase {
  int reply_delay_ms;
  int timeout_ms;
  bool answered;
};

// The case as gtest shows it in test output.
void PrintTo(const ReplyDelayCase& c, std::ostream* out) {
  *out << "reply after " << c.reply_delay_ms << " ms, time-out " << c.timeout_ms << " ms";
}

class ReplyTimeout : public testing::TestWithParam<ReplyDelayCase> {};

TEST_P(ReplyTimeout, IdentityMustArriveWithinTheDeviceTimeout) {
  const auto param = GetParam();
  board_rig::plug({board_rig::chip(1, {1}, {{"reply_delay_ms", param.reply_delay_ms},
                                            {"identity", {{"model", "KX-1"}}}})});
  KorvexFtdiDevice device(vid, pid, interface_a, "1-1");
  device.timeout_ms = param.timeout_ms;
  if (param.answered) {
    EXPECT_EQ(device.query_identity()["id"]["model"], "KX-1");
    // query_identity() changes timeout_ms for the wake exchange. If it didn't put the value back,
    // later reads on this device would run under the short limit.
    EXPECT_EQ(device.timeout_ms, param.timeout_ms) << "the wake exchange restores the time-out";
  } else {
    try {
      device.query_identity();
      FAIL() << "no time-out";
    } catch (const KorvexFtdiDevice::TimeoutError& error) {
      EXPECT_STREQ(error.what(), "read_response(): timeout");
    }
  }
}

// The same 300 ms delay succeeds with a limit of 1000 and fails with 150, so it is the caller's
// timeout_ms that counts and not a fixed value.
INSTANTIATE_TEST_SUITE_P(Delays, ReplyTimeout,
                         testing::Values(ReplyDelayCase{1200, 1000, false}, ReplyDelayCase{300, 1000, true},
                                         ReplyDelayCase{300, 150, false}));

TEST(KorvexFtdiDevice, ReplyOver255BytesFillsTheBufferAndReturnsWithoutThePrompt) {
  const std::string long_reply(400, 'x');
  board_rig::plug({board_rig::chip(1, {1}, {{"id_reply_raw", long_reply}})});
  KorvexFtdiDevice device(vid, pid, interface_a, "1-1");
  std::array<char, KorvexFtdiDevice::reply_buffer_size> buffer{};
  // With a buffer full of zeros a missing terminator would go unnoticed; after this fill the zero
  // has to come from read_response().
  buffer.fill('#');
  // Four bytes: the two letters, line feed and carriage return. Writing directly skips the wake
  // exchange, so the read below sees the raw reply alone.
  device.write_command("id\n\r", 4);
  // A full buffer ends the read as a success, without waiting for a prompt. The count leaves out
  // the terminating zero, for which one byte is kept.
  EXPECT_EQ(device.read_response(buffer.data(), static_cast<int>(buffer.size())), 255);
  EXPECT_EQ(std::string(buffer.data()), long_reply.substr(0, 255)) << "stored text is zero-terminated";
}

TEST(KorvexFtdiDevice, OverlongIdentityIsCutAtItsLastBraceWithinTheBuffer) {
  // The object takes 26 characters, so the final brace is character 327, well past the 255 that
  // are stored. What arrives is the object and 229 spaces, and the last brace in it closes the
  // object. Were the final one seen, the text would be a syntax error.
  const std::string reply = R"({"id":{"model":"KX-LONG"}})" + std::string(300, ' ') + "}";
  board_rig::plug({board_rig::chip(1, {1}, {{"id_reply_raw", reply}})});
  KorvexFtdiDevice device(vid, pid, interface_a, "1-1");
  EXPECT_EQ(device.query_identity(), json::parse(R"({"id":{"model":"KX-LONG"}})"));
}

TEST(KorvexFtdiDevice, ListGivesKeysWithBusInEnumerationOrder) {
  board_rig::plug({board_rig::chip(1, {2, 3}, board_rig::board("A")), board_rig::chip(3, {2}, board_rig::board("B")),
                   board_rig::chip(1, {2, 3, 1}, board_rig::board("C"))});
  // Plug order, not sorted: sorting would put "1-2.3.1" before "3-2".
  const std::vector<std::string> expected = {"1-2.3", "3-2", "1-2.3.1"};
  EXPECT_EQ(KorvexFtdiDevice::list(vid, pid, interface_a), expected);
  // The interface doesn't narrow the list; another one of the same chips gives the same keys.
  EXPECT_EQ(KorvexFtdiDevice::list(vid, pid, 2), expected);
  EXPECT_TRUE(KorvexFtdiDevice::list(vid, 0x6001, interface_a).empty());
}

struct KeyCase {
  const char* key;
  const char* model;  // nullptr: no chip has this key
};

// The case as gtest shows it in test output.
void PrintTo(const KeyCase& c, std::ostream* out) {
  *out << "key \"" << c.key << "\"";
}

class DeviceKey : public testing::TestWithParam<KeyCase> {};

TEST_P(DeviceKey, OpensTheChipAtThatLocationWithOrWithoutTheBus) {
  // The three port paths differ, so a key without the bus still means exactly one chip.
  board_rig::plug({board_rig::chip(1, {2, 3}, board_rig::board("KX-A")),
                   board_rig::chip(3, {2}, board_rig::board("KX-B")),
                   board_rig::chip(1, {2, 3, 1}, board_rig::board("KX-C"))});
  const KeyCase param = GetParam();
  if (param.model != nullptr) {
    KorvexFtdiDevice device(vid, pid, interface_a, param.key);
    EXPECT_EQ(device.query_identity()["id"]["model"], param.model);
    return;
  }
  try {
    // The constructor does the search, so an unknown key throws before there is a device to query.
    KorvexFtdiDevice device(vid, pid, interface_a, param.key);
    FAIL() << "opened a chip for " << param.key;
  } catch (const KorvexFtdiDevice::NotFoundError& error) {
    EXPECT_EQ(std::string(error.what()), std::string("Can't find FTDI USB device for key ") + param.key);
  }
}

// A key has to match the whole location. "1-2" is only the beginning of "1-2.3" and finds nothing,
// nor does "1-2.3." with its extra dot; "2-2.3" has the right ports on the wrong bus. "2" finds
// the chip on bus 3, as the bus may be left out. The empty key is not a wildcard for the first
// chip.
INSTANTIATE_TEST_SUITE_P(Keys, DeviceKey,
                         testing::Values(KeyCase{"1-2.3", "KX-A"}, KeyCase{"2.3", "KX-A"}, KeyCase{"3-2", "KX-B"},
                                         KeyCase{"2", "KX-B"}, KeyCase{"1-2.3.1", "KX-C"}, KeyCase{"2.3.1", "KX-C"},
                                         KeyCase{"1-2", nullptr}, KeyCase{"2-2.3", nullptr},
                                         KeyCase{"1-2.3.", nullptr}, KeyCase{"", nullptr}, KeyCase{"1-9", nullptr}));

TEST(KorvexFtdiDevice, ChipOfAnotherProductIsNotFound) {
  board_rig::plug({board_rig::chip(1, {1}, board_rig::board("KX-1"))});
  // The location is right and only the product differs, so a matching key alone is not enough to
  // open a chip.
  EXPECT_THROW(KorvexFtdiDevice(vid, 0x6001, interface_a, "1-1"), KorvexFtdiDevice::NotFoundError);
}

TEST(KorvexFtdiDevice, ChipVanishingDuringTheQueryIsACommunicationError) {
  board_rig::plug({board_rig::chip(1, {1}, board_rig::board("KX-1"), {{"unplug_after_bytes", 1}})});
  // Opening happens outside the try block: the chip is still there at this point, and the error
  // has to come from the query.
  KorvexFtdiDevice device(vid, pid, interface_a, "1-1");
  try {
    device.query_identity();
    FAIL() << "the query succeeded on a vanished chip";
  } catch (const KorvexFtdiDevice::CommunicationError& error) {
    // The loss shows up while reading and is reported as an error of its own type, so callers can
    // tell a vanished chip from a board that stays silent, which gives TimeoutError.
    EXPECT_STREQ(error.what(), "read_response(): error");
  }
}

}  // namespace
