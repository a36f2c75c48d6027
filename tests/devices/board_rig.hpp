#pragma once
// Simulated FTDI chips whose interface A runs the board's command line, for the device tests.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sim/sim.hpp"

namespace board_rig {

inline constexpr int vid = 0x0403;
inline constexpr int pid = 0x6010;

// A dual-interface chip at bus-ports: the board's command line on A (with these parameters), nothing
// on B. `faults` is copied into the chip's "faults" when given.
inline nlohmann::json chip(int bus, std::vector<int> ports, nlohmann::json board,
                           nlohmann::json faults = nullptr) {
  board["model"] = "board-cli";
  nlohmann::json chip = {{"vid", "0x0403"},
                         {"pid", "0x6010"},
                         {"bus", bus},
                         {"ports", ports},
                         {"interfaces", {{"A", board}, {"B", {{"model", "none"}}}}}};
  if (!faults.is_null()) {
    chip["faults"] = faults;
  }
  return chip;
}

inline nlohmann::json identity(const std::string& model) {
  return {{"model", model}, {"web", {{"fw", "1.2.0"}}}, {"main", {{"hw", "2"}, {"fw", "1.0.4"}}}};
}

// A board that answers "id" with the identity of this model.
inline nlohmann::json board(const std::string& model) { return {{"identity", identity(model)}}; }

// Plugs in exactly these chips. Bit times are left out unless `timing`; the board's own delays stay.
inline void plug(const std::vector<nlohmann::json>& chips, bool timing = false) {
  sim::load_scenario({{"timing", timing}, {"chips", chips}});
}

// What reached the command line of the index-th chip.
inline nlohmann::json board_report(std::size_t chip_index) {
  return sim::report().at("chips").at(chip_index).at("interfaces").at("A");
}

// Collects what the code under test writes to standard output while it lives.
class StdoutCapture {
 public:
  StdoutCapture() { testing::internal::CaptureStdout(); }
  ~StdoutCapture() {
    if (!m_taken) {
      testing::internal::GetCapturedStdout();
    }
  }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;
  std::string take() {
    m_taken = true;
    return testing::internal::GetCapturedStdout();
  }

 private:
  bool m_taken = false;
};

}  // namespace board_rig
