// Writing and verifying a 64 KiB image into an STM32 through its ROM bootloader on a chip with real
// line and USB timing (115200 baud, 8E1), against the least the wire allows: every byte that
// crossed it, in both directions, at 11 bits a byte. The bootloader's own program and erase times
// are set to 0, so the ratio shows what the link and the protocol add. Run once at the chip's
// default latency timer (16 ms) and once at the link's 1 ms.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "flashers/stm32/bootloader/stm32_client.hpp"
#include "flashers/stm32/bootloader/stm32_link.hpp"
#include "sim/sim.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t image_size = 64 * 1024;
constexpr double bits_per_byte = 11.0;  // start, 8 data, parity, stop
constexpr double baud = 115200.0;

nlohmann::json scenario() {
  return {{"timing", true},
          {"chips",
           {{{"vid", "0x0403"},
             {"pid", "0x6010"},
             {"bus", 1},
             {"ports", {2, 3}},
             {"interfaces",
              {{"A", {{"model", "none"}}},
               {"B", {{"model", "stm32"}, {"write_ms", 0}, {"erase_page_ms", 0}, {"mass_erase_ms", 0}}}}}}}}};
}

struct Result {
  double ms;
  double floor_ms;
};

bool run(const std::string& image_path, unsigned char latency, Result* result) {
  sim::load_scenario(scenario());
  stm32_serial_ftdi_set_latency(latency);
  Stm32ClientOptions options;
  options.baud_rate = 115200;
  options.verify = true;
  options.operation = STM32_OP_WRITE;
  options.filename = image_path;
  options.device = "0x0403:0x6010:2/1-2.3";
  // The client's console would dominate the terminal: it goes nowhere.
  Stm32ClientHooks hooks;
  hooks.console = Stm32Console{[](void*, Stm32ConsoleStream, const char*) {}, nullptr};
  const auto start = Clock::now();
  const int status = stm32_client_run(&options, &hooks);
  const auto stop = Clock::now();
  if (status != STM32_CLIENT_OK) return false;
  const auto iface = sim::report().at("chips").at(0).at("interfaces").at("B");
  const double bytes = iface.at("bytes_to_device").get<double>() + iface.at("bytes_to_host").get<double>();
  result->ms = std::chrono::duration<double, std::milli>(stop - start).count();
  result->floor_ms = bytes * bits_per_byte / baud * 1000.0;
  return true;
}

}  // namespace

int main() {
  char path[] = "/tmp/bench_stm32_XXXXXX";
  const int fd = ::mkstemp(path);
  std::vector<unsigned char> image(image_size);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<unsigned char>(i * 13 + i / 251);
  if (fd < 0 || ::write(fd, image.data(), image.size()) != static_cast<ssize_t>(image.size())) return 1;
  ::close(fd);

  fmt::print("64 KiB write + verify through the STM32 bootloader at 115200 8E1\n");
  int status = 0;
  for (const unsigned char latency : {16, 1}) {
    Result r{};
    if (!run(path, latency, &r)) {
      std::fprintf(stderr, "the run with a %d ms latency timer failed\n", latency);
      status = 1;
      continue;
    }
    fmt::print("  latency timer {:2} ms: {:.0f} ms, wire floor {:.0f} ms, ratio {:.2f}\n", latency, r.ms, r.floor_ms,
               r.ms / r.floor_ms);
  }
  ::unlink(path);
  return status;
}
