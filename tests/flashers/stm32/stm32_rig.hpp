#pragma once
// The simulated rig with an STM32 bootloader on interface B of a dual FTDI chip at 1-2.3, and the
// client run in-process with its console captured.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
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
// Where the chip's flash begins in its address space.
inline constexpr std::uint32_t flash_start = 0x08000000;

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

// A console sink that keeps what the client printed, by stream.
struct ConsoleCapture {
  std::string out;
  std::string err;

  Stm32Console console() { return Stm32Console{write, this}; }
  static void write(void* context, Stm32ConsoleStream stream, const char* text) {
    auto* self = static_cast<ConsoleCapture*>(context);
    (stream == STM32_CONSOLE_OUTPUT ? self->out : self->err) += text;
  }
};

struct Run {
  int result = -1;
  std::string out;
  std::string err;
};

// Parses these arguments (the program name first) as kvxboot does and runs the client with its
// console captured; a command line that does not parse gives STM32_CLIENT_FAILED.
inline Run run_client(std::vector<std::string> args, const Stm32ClientHooks& hooks = {}) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ConsoleCapture capture;
  const Stm32Console console = capture.console();
  Stm32ClientOptions options;
  Run run;
  if (stm32_parse_options(static_cast<int>(args.size()), argv.data(), &options, &console) != STM32_PARSE_OK) {
    run.result = STM32_CLIENT_FAILED;
  } else {
    Stm32ClientHooks with_console = hooks;
    with_console.console = console;
    run.result = stm32_client_run(&options, &with_console);
  }
  run.out = std::move(capture.out);
  run.err = std::move(capture.err);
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

// The image as Intel HEX: an extended linear address record for `base` and for every 64 KiB the
// data crosses, 16-byte data records (`base` a multiple of 16).
inline std::string intel_hex(const std::string& image, std::uint32_t base) {
  std::string text;
  std::uint32_t upper = 0;
  for (std::size_t at = 0; at < image.size() || at == 0; at += 16) {
    const std::uint32_t address = base + static_cast<std::uint32_t>(at);
    if (at == 0 || address >> 16 != upper) {
      upper = address >> 16;
      text += hex_record(4, 0, std::string{static_cast<char>(upper >> 8), static_cast<char>(upper)});
    }
    if (at < image.size()) text += hex_record(0, address & 0xFFFF, image.substr(at, 16));
  }
  return text + ":00000001FF\n";
}

}  // namespace stm32_rig
