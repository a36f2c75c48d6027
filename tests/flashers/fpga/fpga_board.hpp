#pragma once
// Simulated FTDI chips whose interface A drives an FPGA board's SPI configuration flash, and image
// files for the FPGA flasher tests.
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "sim/sim.hpp"

namespace fpga_board {

using Bytes = std::vector<std::uint8_t>;

inline constexpr int vid = 0x0403;
inline constexpr int pid = 0x6010;
inline constexpr int interface_a = 1;
inline constexpr int power_up_latency_ms = 16;

// The board's flash with busy times of zero unless `params` says otherwise.
inline nlohmann::json flash(nlohmann::json params = nlohmann::json::object()) {
  nlohmann::json board = {{"model", "spi-flash"}, {"page_program_us", 0}, {"sector_erase_ms", 0}, {"chip_erase_ms", 0}};
  board.update(params);
  return board;
}

// A dual-interface chip at bus-ports with this board on A; `faults` become the chip's "faults".
inline nlohmann::json chip(std::vector<int> ports, nlohmann::json board = flash(), nlohmann::json faults = nullptr) {
  nlohmann::json chip = {{"vid", "0x0403"}, {"pid", "0x6010"}, {"bus", 1}, {"ports", ports},
                         {"interfaces", {{"A", board}, {"B", {{"model", "none"}}}}}};
  if (!faults.is_null()) chip["faults"] = faults;
  return chip;
}

// The same chip as a full-speed FT2232D (libftdi's TYPE_2232C) with its small buffers.
inline nlohmann::json full_speed(nlohmann::json chip) {
  chip["high_speed"] = false;
  return chip;
}

inline void plug(const std::vector<nlohmann::json>& chips, bool timing = false) {
  sim::load_scenario({{"timing", timing}, {"chips", chips}});
}

// Interface A of the index-th chip, and the board's own report.
inline nlohmann::json interface_report(std::size_t chip_index = 0) {
  return sim::report().at("chips").at(chip_index).at("interfaces").at("A");
}
inline nlohmann::json board_report(std::size_t chip_index = 0) { return interface_report(chip_index).at("device"); }

// After every way out the chip is closed, back in UART mode and has its latency timer again.
inline void expect_chip_released(std::size_t chip_index = 0) {
  const nlohmann::json iface = interface_report(chip_index);
  EXPECT_FALSE(iface.at("open").get<bool>());
  EXPECT_EQ(iface.at("mode"), "uart");
  EXPECT_EQ(iface.at("latency_ms"), power_up_latency_ms);
}

// The action fails with an exception of type E carrying this message.
template <typename E, typename Action>
void expect_error(Action&& action, const std::string& message) {
  try {
    action();
    ADD_FAILURE() << "no error; expected \"" << message << "\"";
  } catch (const E& e) {
    EXPECT_EQ(e.what(), message);
  }
}

inline std::string hex(const Bytes& bytes) { return fmt::format("{:02x}", fmt::join(bytes, "")); }

inline Bytes reversed_bits(Bytes bytes) {
  for (auto& b : bytes) {
    std::uint8_t out = 0;
    for (int i = 0; i < 8; ++i) out = static_cast<std::uint8_t>(out | (((b >> i) & 1) << (7 - i)));
    b = out;
  }
  return bytes;
}

// Bytes that never read as erased: a pattern that avoids 0xFF.
inline Bytes data(std::size_t length, std::uint8_t seed = 0) {
  Bytes bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>((i * 7 + seed + i / 251) % 255);
  return bytes;
}

inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// An image file in the temporary directory, removed with the object.
class ImageFile {
 public:
  explicit ImageFile(const Bytes& bytes) {
    static std::atomic<int> counter{0};
    m_path = (std::filesystem::temp_directory_path() / fmt::format("korvex-fpga-{}-{}.bin", ::getpid(), counter++)).string();
    std::ofstream(m_path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                  static_cast<std::streamsize>(bytes.size()));
  }
  ~ImageFile() { std::filesystem::remove(m_path); }
  ImageFile(const ImageFile&) = delete;
  ImageFile& operator=(const ImageFile&) = delete;
  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
};

}  // namespace fpga_board
