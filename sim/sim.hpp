#pragma once
// Test-side control of the simulated hardware rig. A program links korvex_sim instead of libftdi1
// and libusb-1.0; the scenario says which FTDI chips are plugged in and what answers on each of
// their interfaces. Without load_scenario the rig reads the file named by KORVEX_SIM_SCENARIO on
// first use, and writes its report to KORVEX_SIM_REPORT at exit when that variable is set.
#include <string>

#include <nlohmann/json.hpp>

namespace sim {

// Replaces any earlier scenario; every chip of the new one is plugged in and powered up.
// Throws std::runtime_error for a scenario it cannot build (unknown model, bad number, ...).
void load_scenario(const nlohmann::json& scenario);
void load_scenario_file(const std::string& path);

// What reached the devices since the scenario was loaded: per chip and interface the model's own
// report plus the chip-level events and counters.
nlohmann::json report();
void write_report(const std::string& path);

}  // namespace sim
