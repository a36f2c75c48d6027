/*
 * Holds the one rig of the process, which turns scenario JSON into virtual chips and collects
 * their reports back into JSON. The first Rig::instance() call runs the setup once: it registers
 * the exit report and loads the environment's scenario unless one is loaded explicitly. The free
 * functions load_scenario and report take the rig's mutex themselves, while Rig::load and
 * Rig::report expect the caller to hold it. State per libftdi context sits in a map keyed by the
 * context's address.
 */
#include "sim/rig.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "sim/model_factory.hpp"
#include "sim/scenario.hpp"
#include "sim/sim.hpp"

namespace sim {

namespace {

constexpr const char* scenario_variable = "KORVEX_SIM_SCENARIO";
constexpr const char* report_variable = "KORVEX_SIM_REPORT";

nlohmann::json read_json_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("sim: cannot read scenario file " + path);
  // The last two flags turn on exceptions for syntax errors and let the file contain comments.
  return nlohmann::json::parse(in, nullptr, true, true);
}

std::vector<std::unique_ptr<ChipInterface>> build_interfaces(const ChipSpec& spec, bool timing,
                                                             Clock::time_point epoch) {
  std::vector<std::unique_ptr<ChipInterface>> interfaces;
  for (std::size_t i = 0; i < spec.interfaces.size(); ++i) {
    InterfaceConfig config;
    config.name = static_cast<char>('A' + i);
    config.model_name = spec.interfaces[i].model;
    // Stays null for the model "none", so the interface exists with nothing behind it.
    config.model = make_model(spec.interfaces[i].model, spec.interfaces[i].params);
    config.packet_size = spec.high_speed ? 512 : 64;
    // FT2232H: 4 KiB each way per interface; the full-speed FT2232D: 384 bytes from the host, 128
    // towards it.
    config.tx_buffer = spec.high_speed ? 4096 : 384;
    config.rx_buffer = spec.high_speed ? 4096 : 128;
    config.latency_ms = spec.latency_ms;
    config.timing = timing;
    config.epoch = epoch;
    // Corruptions are listed per chip; each interface takes only those with its own index.
    for (const auto& c : spec.faults.corrupt)
      if (c.interface == static_cast<int>(i)) config.corrupt.push_back(c);
    interfaces.push_back(std::make_unique<ChipInterface>(std::move(config)));
  }
  return interfaces;
}

// Runs as an atexit handler, where an escaping exception would end in std::terminate, so failures
// only go to stderr.
void write_report_at_exit() {
  const char* path = std::getenv(report_variable);
  if (!path || !*path) return;
  try {
    write_report(path);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "korvex sim: cannot write the report: %s\n", e.what());
  }
}

}  // namespace

Rig& Rig::storage() {
  // Never destroyed: libftdi calls may still come from other static destructors.
  static Rig* rig = new Rig();
  return *rig;
}

void Rig::loading_explicitly() { storage().m_explicit = true; }

Rig& Rig::instance() {
  Rig& rig = storage();
  // Exceptions are caught inside, because one leaving call_once would keep the flag unset and the
  // next call would repeat the setup.
  std::call_once(rig.m_setup, [&rig] {
    const char* report = std::getenv(report_variable);
    // Registered before the explicit check, so that explicitly loaded scenarios are reported too.
    if (report && *report) std::atexit(write_report_at_exit);
    if (rig.m_explicit) return;
    const char* path = std::getenv(scenario_variable);
    if (!path || !*path) return;
    try {
      // The mutex is not recursive: a thread already holding it must not make the first instance()
      // call.
      std::lock_guard lock(rig.m_mutex);
      rig.load(read_json_file(path));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "korvex sim: scenario %s not loaded: %s\n", path, e.what());
    }
  });
  return rig;
}

void Rig::load(const nlohmann::json& document) {
  // Parsing and building come first, so a scenario that throws leaves the earlier chips in place.
  const Scenario scenario = parse_scenario(document);
  const auto epoch = Clock::now();
  std::vector<std::shared_ptr<VirtualChip>> chips;
  for (const auto& spec : scenario.chips)
    chips.push_back(std::make_shared<VirtualChip>(spec, build_interfaces(spec, scenario.timing, epoch)));
  // Handles still open on the chips of the previous scenario now talk to vanished devices.
  for (auto& chip : m_chips) chip->unplug(epoch);
  m_chips = std::move(chips);
  // plug_in_at_listing counts from the load, so the numbering restarts here.
  m_listings = 0;
}

nlohmann::json Rig::report() const {
  nlohmann::json out;
  out["chips"] = nlohmann::json::array();
  for (const auto& chip : m_chips) out["chips"].push_back(chip->report());
  return out;
}

ContextState* Rig::state(const ftdi_context* ctx) {
  const auto found = m_contexts.find(ctx);
  return found == m_contexts.end() ? nullptr : found->second.get();
}

// Replaces existing state for the same address, which invalidates pointers state() returned for it
// earlier.
ContextState& Rig::attach(const ftdi_context* ctx) {
  auto& slot = m_contexts[ctx];
  slot = std::make_unique<ContextState>();
  return *slot;
}

void Rig::detach(const ftdi_context* ctx) { m_contexts.erase(ctx); }

void load_scenario(const nlohmann::json& scenario) {
  // Must precede instance(), whose one-time setup would otherwise load the environment's scenario
  // first.
  Rig::loading_explicitly();
  Rig& rig = Rig::instance();
  std::lock_guard lock(rig.mutex());
  rig.load(scenario);
}

void load_scenario_file(const std::string& path) { load_scenario(read_json_file(path)); }

nlohmann::json report() {
  Rig& rig = Rig::instance();
  std::lock_guard lock(rig.mutex());
  return rig.report();
}

void write_report(const std::string& path) {
  // The text is complete before the file is truncated, so a failing report leaves an old file
  // intact.
  const auto text = report().dump(2);
  std::ofstream out(path, std::ios::trunc);
  if (!out) throw std::runtime_error("sim: cannot write report file " + path);
  out << text << '\n';
}

}  // namespace sim
