// How long the board's identity exchange takes on a chip with real line and USB timing, against
// its wire floor: every byte's frame at 115200 8N1 plus one latency-timer period for each of the two
// short replies (the chip holds a short packet until its latency timer expires). The timer runs
// from the chip's last packet to the host, so a reply that comes late in a period waits less than a
// whole one and the exchange can beat this floor; the frames alone are printed beside it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_rig.hpp"
#include "devices/ftdi/korvex_ftdi_device.hpp"
#include "sim/sim.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int runs = 20;
constexpr double frame_bits = 10.0;  // start, 8 data, stop
constexpr double baud = 115200.0;
constexpr double latency_ms = 16.0;  // the chip's default latency timer
const std::string prompt = "KVX>";

}  // namespace

int main() {
  const nlohmann::json identity = {{"model", "DX-200"},
                                   {"web", {{"fw", "1.2.0"}}},
                                   {"main", {{"hw", "2"}, {"fw", "1.0.4"}}},
                                   {"fpga", {{"hw", "1"}, {"fw", "3.1"}}}};
  sim::load_scenario(bench_rig::scenario({{"model", "board-cli"}, {"prompt", prompt}, {"identity", identity}}, {{"model", "none"}}));

  // Bytes on the wire: "\n\r" and "\r\n" + prompt, then "id\n\r" and the JSON reply + "\r\n" + prompt.
  const std::string reply = nlohmann::json({{"id", identity}}).dump() + "\r\n" + prompt;
  const double wire_bytes = 2 + 2 + prompt.size() + 4 + reply.size();
  const double frames_ms = wire_bytes * frame_bits / baud * 1000.0;
  const double floor_ms = frames_ms + 2 * latency_ms;

  std::vector<double> times;
  std::vector<double> open_times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    KorvexFtdiDevice device(0x0403, 0x6010, 1, bench_rig::key);
    open_times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    device.timeout_ms = 1000;
    const auto answer = device.query_identity();
    const auto stop = Clock::now();
    if (answer.value("id", nlohmann::json{}) != identity) {
      std::fprintf(stderr, "unexpected identity: %s\n", answer.dump().c_str());
      return 1;
    }
    times.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
  }
  std::sort(times.begin(), times.end());
  std::sort(open_times.begin(), open_times.end());
  const double median = times[times.size() / 2];
  fmt::print("identity exchange ({} bytes on the wire), {} runs\n", wire_bytes, runs);
  fmt::print("  opening the chip: median {:.1f} ms\n", open_times[open_times.size() / 2]);
  fmt::print("  open + wake + identity: median {:.1f} ms, best {:.1f} ms, worst {:.1f} ms\n", median, times.front(), times.back());
  fmt::print("  wire floor {:.1f} ms (frames at 115200 8N1 + two 16 ms latency periods)\n", floor_ms);
  fmt::print("  ratio median/floor {:.2f}\n", median / floor_ms);
  fmt::print("  ratio median/frames alone ({:.1f} ms) {:.2f}\n", frames_ms, median / frames_ms);
  return 0;
}
