// How long FpgaFlasher takes to program and verify a 1 MiB image on a chip with real USB and
// sample timing, against the least the bit-bang link allows: every pin sample that crossed it, at
// the 750000 samples/s the programmer sets. The flash's own busy times (sector erase, page
// program) and the USB round trips come on top.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_rig.hpp"
#include "flashers/fpga/fpga_flasher.hpp"
#include "sim/sim.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t image_size = 1024 * 1024;
constexpr double samples_per_second = FtdiPinPort::bitbang_rate;

// Datasheet-typical busy times of a 2 MiB serial NOR flash.
const nlohmann::json board = {{"model", "spi-flash"}, {"page_program_us", 700}, {"sector_erase_ms", 150}};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main() {
  const auto path = (std::filesystem::temp_directory_path() / "korvex-bench-fpga.bin").string();
  {
    std::vector<char> image(image_size);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>((i * 13 + i / 509) % 255);
    std::ofstream(path, std::ios::binary).write(image.data(), static_cast<std::streamsize>(image.size()));
  }
  sim::load_scenario(bench_rig::scenario(board, {{"model", "none"}}));

  FpgaFlasher flasher(0x0403, 0x6010, 1, bench_rig::key);
  std::map<IFlasher::State, double> phase_end;
  const auto start = Clock::now();
  flasher.m_progress_callback = [&](IFlasher::State state, int, int, int, bool) { phase_end[state] = seconds_since(start); };
  bool ok = false;
  try {
    ok = flasher.flash(path, CancelToken{});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "run failed: %s\n", e.what());
  }
  const double wall = seconds_since(start);
  std::filesystem::remove(path);
  if (!ok) return 1;

  const auto chip = sim::report().at("chips").at(0);
  const auto iface = chip.at("interfaces").at("A");
  const auto samples = iface.at("bytes_to_device").get<double>();
  const auto transfers_out = chip.at("bulk_transfers").at("out").get<long long>();
  const auto transfers_in = chip.at("bulk_transfers").at("in").get<long long>();
  const double floor = samples / samples_per_second;
  const double erase = phase_end[IFlasher::State::Erasing];
  const double program = phase_end[IFlasher::State::Programming] - erase;
  const double verify = phase_end[IFlasher::State::Verifying] - phase_end[IFlasher::State::Programming];

  fmt::print("FPGA flash: program + verify {} bytes, synchronous bit-bang at {} samples/s\n", image_size, samples_per_second);
  fmt::print("  wall time {:.2f} s (erase {:.2f} s, program {:.2f} s, verify {:.2f} s)\n", wall, erase, program, verify);
  fmt::print("  USB bulk transfers: {} out, {} in, {} in all\n", transfers_out, transfers_in, transfers_out + transfers_in);
  fmt::print("  samples over the link {:.0f}: sample-time minimum {:.2f} s\n", samples, floor);
  fmt::print("  ratio wall/minimum {:.2f}\n", wall / floor);
  return 0;
}
