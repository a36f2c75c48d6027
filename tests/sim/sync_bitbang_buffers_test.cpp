// The chip's two buffers in synchronous bit-bang: the receive buffer holds the read-back samples for
// the host and the clock stops while it is full; the transmit buffer then keeps what the host
// writes, and once it is full too a write blocks until a read makes room or its USB time-out ends
// it. FT2232H: 4 KiB each way; full-speed FT2232D: 384 bytes from the host, 128 towards it.
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <ftdi.h>
#include <gtest/gtest.h>
#include <libusb.h>

#include "sim/sim.hpp"
#include "ftdi_exchange.hpp"
#include "sim_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using sim_test::Client;

constexpr std::uint8_t outputs = 0x0F;
constexpr int write_size = 256;
constexpr int write_timeout_ms = 100;

void plug(bool high_speed) {
  sim::load_scenario({{"timing", false},
                      {"chips", {{{"vid", "0x0403"}, {"pid", "0x6010"}, {"bus", 1}, {"ports", {2, 3}},
                                  {"high_speed", high_speed}, {"interfaces", {{"A", {{"model", "none"}}}}}}}}});
}

// Opens interface A in synchronous bit-bang with a short USB write time-out.
void open_pins(Client& client) {
  ASSERT_EQ(client.open("1-2.3"), 0);
  ASSERT_EQ(ftdi_set_bitmode(client.ctx(), outputs, BITMODE_SYNCBB), 0);
  client.ctx()->usb_write_timeout = write_timeout_ms;
}

// Samples that tell their read-backs apart: each read-back shows the outputs of the sample before.
std::vector<std::uint8_t> samples(std::size_t count) {
  std::vector<std::uint8_t> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>((i * 5 + 3) & outputs);
  return out;
}

std::vector<std::uint8_t> read_back(ftdi_context* ctx, std::size_t count) {
  return sim_test::ftdi_exchange(ctx, {}, count, std::chrono::seconds(5));
}

void expect_read_backs_of(const std::vector<std::uint8_t>& written, const std::vector<std::uint8_t>& back) {
  ASSERT_EQ(back.size(), written.size());
  for (std::size_t i = 1; i < back.size(); ++i) {
    // Inputs float high; the outputs read as driven before the sample.
    ASSERT_EQ(back[i], 0xF0 | written[i - 1]) << "sample " << i;
  }
}

json interface_report() { return sim::report().at("chips").at(0).at("interfaces").at("A"); }

struct AheadCase {
  std::string name;
  bool high_speed;
  std::size_t ahead;        // samples written before the first read
  bool writes_complete;
  int clock_stops;          // times the receive buffer filled while samples waited
};

void PrintTo(const AheadCase& c, std::ostream* os) { *os << c.name; }

class WritingAhead : public testing::TestWithParam<AheadCase> {};

TEST_P(WritingAhead, BlocksOnlyBeyondWhatBothBuffersHold) {
  const AheadCase& c = GetParam();
  plug(c.high_speed);
  Client client;
  ASSERT_NO_FATAL_FAILURE(open_pins(client));
  const auto out = samples(c.ahead);
  int failed_rc = 0;
  double failed_after_ms = 0;
  for (std::size_t offset = 0; offset < out.size() && failed_rc == 0; offset += write_size) {
    const int n = static_cast<int>(std::min<std::size_t>(write_size, out.size() - offset));
    const auto start = Clock::now();
    const int rc = ftdi_write_data(client.ctx(), out.data() + offset, n);
    if (rc != n) {
      failed_rc = rc;
      failed_after_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
  }
  const json iface = interface_report();
  EXPECT_EQ(iface.at("receive_buffer_full"), c.clock_stops);
  if (c.writes_complete) {
    EXPECT_EQ(failed_rc, 0);
    EXPECT_EQ(iface.at("write_timeouts"), 0);
    expect_read_backs_of(out, read_back(client.ctx(), out.size()));
  } else {
    EXPECT_EQ(failed_rc, LIBUSB_ERROR_TIMEOUT);
    EXPECT_STREQ(ftdi_get_error_string(client.ctx()), "usb bulk write failed");
    EXPECT_GE(failed_after_ms, write_timeout_ms * 0.9) << "the write waits out its time-out";
    EXPECT_EQ(interface_report().at("write_timeouts"), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    SimSyncBitBang, WritingAhead,
    testing::Values(AheadCase{"FullSpeedWithinItsReceiveBuffer", false, 128, true, 0},
                    AheadCase{"FullSpeedBothBuffersFull", false, 128 + 384, true, 1},
                    AheadCase{"FullSpeedOneSampleTooMany", false, 128 + 384 + 1, false, 1},
                    AheadCase{"FullSpeedAtTheFormerProgrammerDepth", false, 8 * 256, false, 1},
                    AheadCase{"HighSpeedAtTheFormerProgrammerDepth", true, 8 * 256, true, 0},
                    AheadCase{"HighSpeedWithinItsReceiveBuffer", true, 4096, true, 0},
                    AheadCase{"HighSpeedBothBuffersFull", true, 8192, true, 1},
                    AheadCase{"HighSpeedOneSampleTooMany", true, 8192 + 1, false, 1}),
    [](const testing::TestParamInfo<AheadCase>& info) { return info.param.name; });

TEST(SimSyncBitBang, BlockedWriteGoesOnOnceAnotherThreadReads) {
  plug(false);
  Client client;
  ASSERT_NO_FATAL_FAILURE(open_pins(client));
  client.ctx()->usb_write_timeout = 5000;
  const auto out = samples(4096);
  std::vector<std::uint8_t> back;
  std::thread reader([&] { back = read_back(client.ctx(), out.size()); });
  const int rc = ftdi_write_data(client.ctx(), out.data(), static_cast<int>(out.size()));
  reader.join();
  EXPECT_EQ(rc, static_cast<int>(out.size()));
  expect_read_backs_of(out, back);
  EXPECT_EQ(interface_report().at("write_timeouts"), 0);
}

}  // namespace
