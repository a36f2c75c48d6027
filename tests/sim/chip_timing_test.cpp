// How long bytes take through a simulated chip: the frame time of every character on the line,
// the latency timer and the full packet on the way to the host, the sample clock of synchronous
// bit-bang. Only lower bounds are asserted (a loaded machine may always be slower).
#include <ostream>
#include <chrono>
#include <string>

#include <ftdi.h>
#include <gtest/gtest.h>

#include "sim/sim.hpp"
#include "sim_client.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using sim_test::Client;

json chip(json interface_a, bool timing = true) {
  return {{"timing", timing},
          {"chips", json::array({{{"vid", "0x0403"}, {"pid", "0x6010"}, {"bus", 1}, {"ports", {2, 3}},
                                  {"interfaces", {{"A", interface_a}}}}})}};
}

// Opens the board's chip at 115200 8N1 with this latency timer.
void open_board(Client& client, unsigned char latency_ms) {
  ASSERT_EQ(client.open("1-2.3"), 0);
  client.set_board_line();
  ASSERT_EQ(ftdi_set_latency_timer(client.ctx(), latency_ms), 0);
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

TEST(SimLatency, ShortReplyReachesTheHostWhenTheLatencyTimerRunsOut) {
  sim::load_scenario(chip({{"model", "board-cli"}}));
  Client client;
  ASSERT_NO_FATAL_FAILURE(open_board(client, 120));
  const auto start = Clock::now();
  ASSERT_EQ(client.write("\n\r"), 2);
  unsigned char buffer[64];
  // Six bytes take half a millisecond on the line, then wait in the chip for its timer.
  const int got = ftdi_read_data(client.ctx(), buffer, 6);
  EXPECT_GE(ms_since(start), 110.0);
  ASSERT_EQ(got, 6);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 6), "\r\nKVX>");
}

TEST(SimLatency, EmptyReadLastsOneLatencyPeriod) {
  sim::load_scenario(chip({{"model", "none"}}, true));
  Client client;
  ASSERT_EQ(client.open("1-2.3"), 0);
  ASSERT_EQ(ftdi_set_latency_timer(client.ctx(), 40), 0);
  unsigned char buffer[16];
  const auto start = Clock::now();
  EXPECT_EQ(ftdi_read_data(client.ctx(), buffer, 16), 0);
  EXPECT_GE(ms_since(start), 35.0);
}

TEST(SimLatency, FullPacketIsSentWithoutWaitingForTheTimer) {
  // 1000 bytes at 115200 8N1 need 87 ms on the line; the first 510 (one high-speed packet after
  // its two status bytes) are in the chip after 44 ms and go out at once.
  sim::load_scenario(chip({{"model", "board-cli"}, {"id_reply_raw", std::string(1000, 'x')}}));
  Client client;
  ASSERT_NO_FATAL_FAILURE(open_board(client, 255));
  const auto start = Clock::now();
  ASSERT_EQ(client.write("id\n\r"), 4);
  unsigned char buffer[510];
  ASSERT_EQ(ftdi_read_data(client.ctx(), buffer, 510), 510);
  const double elapsed = ms_since(start);
  EXPECT_GE(elapsed, 510 * 10 * 1000.0 / 115200 - 1);
  EXPECT_LT(elapsed, 255.0) << "a full packet must not wait for the latency timer";
}

struct FrameCase {
  const char* name;
  ftdi_bits_type bits;
  ftdi_stopbits_type stop;
  ftdi_parity_type parity;
  int bits_per_character;
};

// The case as gtest shows it in test output.
void PrintTo(const FrameCase& c, std::ostream* out) {
  *out << c.name;
}

class SimFrameTime : public testing::TestWithParam<FrameCase> {};

TEST_P(SimFrameTime, WriteBeyondTheTransmitBufferWaitsForTheLine) {
  sim::load_scenario(chip({{"model", "none"}}));
  Client client;
  ASSERT_EQ(client.open("1-2.3"), 0);
  const auto& c = GetParam();
  ASSERT_EQ(ftdi_set_baudrate(client.ctx(), 115200), 0);
  ASSERT_EQ(ftdi_set_line_property(client.ctx(), c.bits, c.stop, c.parity), 0);
  // The chip takes 4 KiB at once; the 1152 bytes beyond need their frames on the line first.
  const std::string data(4096 + 1152, 'U');
  const auto start = Clock::now();
  ASSERT_EQ(client.write(data), static_cast<int>(data.size()));
  EXPECT_GE(ms_since(start), 1152.0 * c.bits_per_character * 1000.0 / 115200 * 0.95);
}

INSTANTIATE_TEST_SUITE_P(Frames, SimFrameTime,
                         testing::Values(FrameCase{"Frame8N1", BITS_8, STOP_BIT_1, NONE, 10},
                                         FrameCase{"Frame8E2", BITS_8, STOP_BIT_2, EVEN, 12},
                                         FrameCase{"Frame7O1", BITS_7, STOP_BIT_1, ODD, 10}),
                         [](const testing::TestParamInfo<FrameCase>& info) { return std::string(info.param.name); });

TEST(SimSyncBitBang, SamplesAreClockedAtTheSetRate) {
  sim::load_scenario(chip({{"model", "none"}}));
  Client client;
  ASSERT_EQ(client.open("1-2.3"), 0);
  ASSERT_EQ(ftdi_set_bitmode(client.ctx(), 0x0F, BITMODE_SYNCBB), 0);
  ASSERT_EQ(ftdi_set_baudrate(client.ctx(), 10000), 0);
  ASSERT_EQ(ftdi_set_latency_timer(client.ctx(), 1), 0);
  unsigned char samples[400] = {};
  const auto start = Clock::now();
  ASSERT_EQ(ftdi_write_data(client.ctx(), samples, 400), 400);
  int got = 0;
  while (got < 400) {
    const int n = ftdi_read_data(client.ctx(), samples + got, 400 - got);
    ASSERT_GE(n, 0);
    got += n;
  }
  EXPECT_GE(ms_since(start), 38.0) << "400 samples at 10000 per second take 40 ms";
}

TEST(SimTimingOff, NoLatencyWaitWhenTimingIsSwitchedOff) {
  sim::load_scenario(chip({{"model", "board-cli"}}, false));
  Client client;
  ASSERT_NO_FATAL_FAILURE(open_board(client, 255));
  const auto start = Clock::now();
  ASSERT_EQ(client.write("\n\r"), 2);
  unsigned char buffer[64];
  EXPECT_EQ(ftdi_read_data(client.ctx(), buffer, 64), 6);
  EXPECT_LT(ms_since(start), 200.0);
}

}  // namespace
