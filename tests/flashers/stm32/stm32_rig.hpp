#pragma once
// The simulated rig with an STM32 bootloader on interface B of a dual FTDI chip at 1-2.3, and the
// front end run in-process with its console captured.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "flashers/stm32/bootloader/stm32_client.hpp"
#include "sim/sim.hpp"

namespace stm32_rig {

inline constexpr const char* device = "0x0403:0x6010:2/1-2.3";

// Plugs in the chip; `bootloader` adds to or replaces the model's parameters.
inline void plug(nlohmann::json bootloader = nlohmann::json::object(), nlohmann::json faults = nullptr,
                 bool timing = false) {
  bootloader["model"] = "stm32";
  nlohmann::json chip = {{"vid", "0x0403"}, {"pid", "0x6010"}, {"bus", 1}, {"ports", {2, 3}},
                         {"interfaces", {{"A", {{"model", "none"}}}, {"B", bootloader}}}};
  if (!faults.is_null()) chip["faults"] = faults;
  sim::load_scenario({{"timing", timing}, {"chips", {chip}}});
}

inline nlohmann::json interface_report() { return sim::report().at("chips").at(0).at("interfaces").at("B"); }
inline nlohmann::json chip_report() { return interface_report().at("device"); }

struct Run {
  int result = -1;
  std::string out;
  std::string err;
};

// Runs the front end with these arguments (the program name first) and collects its console.
inline Run run_client(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Run run;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  run.result = stm32_client_main(static_cast<int>(args.size()), argv.data());
  std::fflush(stdout);
  std::fflush(stderr);
  run.err = testing::internal::GetCapturedStderr();
  run.out = testing::internal::GetCapturedStdout();
  return run;
}

// A temporary file with this content, removed with the object.
class TempFile {
 public:
  explicit TempFile(const std::string& content, const std::string& suffix = ".bin") {
    char name[] = "/tmp/kvx_stm32_XXXXXX";
    const int fd = mkstemp(name);
    ::close(fd);
    m_path = std::string(name) + suffix;
    std::rename(name, m_path.c_str());
    std::ofstream(m_path, std::ios::binary) << content;
  }
  ~TempFile() { std::remove(m_path.c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
};

// A file's whole content, bytes as they are ("" when it cannot be read).
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Bytes 0, 1, 2, ... of the given length.
inline std::string counting_image(std::size_t length) {
  std::string image(length, '\0');
  for (std::size_t i = 0; i < length; ++i) image[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
  return image;
}

inline std::string to_hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (unsigned char b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

// One Intel HEX record (":" count offset type data checksum, line feed), checksum computed.
inline std::string hex_record(unsigned type, unsigned offset, const std::string& data) {
  unsigned sum = static_cast<unsigned>(data.size()) + (offset >> 8) + (offset & 0xFF) + type;
  char head[16];
  std::snprintf(head, sizeof head, ":%02X%04X%02X", static_cast<unsigned>(data.size()), offset, type);
  std::string line = head;
  for (unsigned char b : data) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02X", b);
    line += pair;
    sum += b;
  }
  char check[4];
  std::snprintf(check, sizeof check, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
  return line + check;
}

// The image as Intel HEX: an extended linear address record for `base`, 16-byte data records.
inline std::string intel_hex(const std::string& image, std::uint32_t base) {
  std::string text = hex_record(4, 0, std::string{static_cast<char>(base >> 24), static_cast<char>(base >> 16)});
  for (std::size_t at = 0; at < image.size(); at += 16) {
    const std::uint32_t address = (base & 0xFFFF) + static_cast<std::uint32_t>(at);
    text += hex_record(0, address & 0xFFFF, image.substr(at, 16));
  }
  return text + ":00000001FF\n";
}

}  // namespace stm32_rig
