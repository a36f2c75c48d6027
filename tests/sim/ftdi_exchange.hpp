#pragma once
// Byte exchange with a simulated chip through libftdi, for the chip model tests: write everything,
// then read until the expected number of bytes has come or the time limit has passed.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <ftdi.h>
#include <gtest/gtest.h>

namespace sim_test {

inline std::vector<std::uint8_t> ftdi_exchange(ftdi_context* ctx, const std::vector<std::uint8_t>& out,
                                               std::size_t expected,
                                               std::chrono::milliseconds limit = std::chrono::milliseconds(500)) {
  if (!out.empty()) {
    EXPECT_EQ(ftdi_write_data(ctx, out.data(), static_cast<int>(out.size())), static_cast<int>(out.size()));
  }
  std::vector<std::uint8_t> in;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (in.size() < expected && std::chrono::steady_clock::now() < deadline) {
    std::uint8_t buffer[4096];
    const int n = ftdi_read_data(ctx, buffer, static_cast<int>(std::min<std::size_t>(sizeof buffer, expected - in.size())));
    if (n < 0) break;
    in.insert(in.end(), buffer, buffer + n);
    if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return in;
}

}  // namespace sim_test
