/*
 * Reads a scenario document into plain records, filling in defaults and rejecting bad values by
 * exception. parse_scenario walks the chips, parse_chip reads one chip, and parse_faults reads its
 * faults. The product ID has to be known early, since it decides the number of interfaces, and
 * that count in turn limits the interface letters accepted in both the model list and the
 * corruption list. Numbers pass through scenario_number, so they may be written as JSON numbers or
 * as strings.
 */
#include "sim/scenario.hpp"

#include <stdexcept>

#include <fmt/format.h>

namespace sim {

long long scenario_number(const nlohmann::json& value, const std::string& what) {
  if (value.is_number_integer()) return value.get<long long>();
  // The fraction is cut off: 3.9 becomes 3 and -3.9 becomes -3.
  if (value.is_number_float()) return static_cast<long long>(value.get<double>());
  if (value.is_string()) {
    const auto text = value.get<std::string>();
    try {
      std::size_t used = 0;
      // Base 0 takes the base from the prefix: "0x10" gives 16, "010" gives 8 and "10" gives 10.
      const long long number = std::stoll(text, &used, 0);
      // The whole string must be consumed: "12ms" stops after 2 of 4 characters and falls through
      // to the throw, as does text stoll rejects.
      if (used == text.size()) return number;
    } catch (const std::exception&) {
    }
  }
  throw std::runtime_error(fmt::format("sim scenario: {} is not a number: {}", what, value.dump()));
}

int scenario_number_or(const nlohmann::json& params, const char* key, int fallback) {
  return params.contains(key) ? static_cast<int>(scenario_number(params.at(key), key)) : fallback;
}

// Bus 1 with ports {2, 3} gives "1-2.3".
std::string ChipSpec::key() const {
  std::string key = fmt::format("{}-", bus);
  for (std::size_t i = 0; i < ports.size(); ++i) key += fmt::format("{}{}", i ? "." : "", ports[i]);
  return key;
}

int interface_count(int pid) {
  switch (pid) {
    case 0x6010: return 2;   // FT2232C/D/H
    case 0x6011: return 4;   // FT4232H
    default: return 1;       // FT232R, FT232H, FT230X ...
  }
}

namespace {

// With a count of 2, "A" gives 0, "B" gives 1 and "C" throws, so the result can index the chip's
// interfaces directly. Lower case is rejected.
int interface_index(const std::string& name, int count) {
  if (name.size() == 1 && name[0] >= 'A' && name[0] < 'A' + count) return name[0] - 'A';
  throw std::runtime_error(fmt::format("sim scenario: the chip has no interface \"{}\"", name));
}

// Checks the sign before the cast, which would turn -1 into a huge count.
std::uint64_t count_of(const nlohmann::json& value, const std::string& what) {
  const long long number = scenario_number(value, what);
  if (number < 0) throw std::runtime_error(fmt::format("sim scenario: {} must not be negative", what));
  return static_cast<std::uint64_t>(number);
}

FaultSpec parse_faults(const nlohmann::json& faults, int count) {
  FaultSpec spec;
  // A chip without "faults" arrives here as null and keeps the limits unset, which differs from a
  // limit of 0.
  if (faults.is_null()) return spec;
  if (faults.contains("unplug_after_bytes"))
    spec.unplug_after_bytes = count_of(faults["unplug_after_bytes"], "unplug_after_bytes");
  if (faults.contains("unplug_after_ms"))
    spec.unplug_after_ms = static_cast<long long>(count_of(faults["unplug_after_ms"], "unplug_after_ms"));
  if (faults.contains("plug_in_at_listing"))
    spec.plug_in_at_listing = count_of(faults["plug_in_at_listing"], "plug_in_at_listing");
  if (faults.contains("stop_answering_after_bytes"))
    spec.stop_answering_after_bytes =
        count_of(faults["stop_answering_after_bytes"], "stop_answering_after_bytes");
  const auto corruptions = faults.value("corrupt", nlohmann::json::array());
  for (const auto& entry : corruptions) {
    CorruptionSpec corruption;
    // An entry without "interface" or "direction" means interface A towards the host; "offset" has
    // no default, and at() throws when it is missing.
    corruption.interface = interface_index(entry.value("interface", "A"), count);
    const auto direction = entry.value("direction", "to_host");
    if (direction != "to_host" && direction != "to_device")
      throw std::runtime_error("sim scenario: corrupt direction must be \"to_host\" or \"to_device\"");
    corruption.to_host = direction == "to_host";
    corruption.offset = count_of(entry.at("offset"), "corrupt offset");
    // The cast keeps the low eight bits; the default 0xFF inverts the whole byte.
    corruption.xor_mask = static_cast<std::uint8_t>(
        entry.contains("xor") ? scenario_number(entry["xor"], "corrupt xor") : 0xFF);
    spec.corrupt.push_back(corruption);
  }
  return spec;
}

ChipSpec parse_chip(const nlohmann::json& chip) {
  ChipSpec spec;
  if (chip.contains("vid")) spec.vid = static_cast<int>(scenario_number(chip["vid"], "vid"));
  if (chip.contains("pid")) spec.pid = static_cast<int>(scenario_number(chip["pid"], "pid"));
  if (chip.contains("bus")) spec.bus = static_cast<int>(scenario_number(chip["bus"], "bus"));
  if (chip.contains("ports")) {
    // Drops the default port 1, so the listed ports replace it instead of extending it. An
    // explicitly empty list then fails the check below.
    spec.ports.clear();
    for (const auto& port : chip["ports"]) spec.ports.push_back(static_cast<int>(scenario_number(port, "port")));
  }
  if (spec.ports.empty() || spec.ports.size() > 7)
    throw std::runtime_error("sim scenario: a chip needs 1 to 7 port numbers");
  if (chip.contains("latency_ms"))
    spec.latency_ms = static_cast<int>(scenario_number(chip["latency_ms"], "latency_ms"));
  if (spec.latency_ms < 1 || spec.latency_ms > 255)
    throw std::runtime_error("sim scenario: latency_ms must lie in 1..255");
  // Without an explicit "high_speed" the product ID decides, so pid must already be read.
  spec.high_speed = chip.value("high_speed", spec.pid == 0x6010 || spec.pid == 0x6011 || spec.pid == 0x6014);
  spec.description = chip.value("description", "");
  spec.serial = chip.value("serial", "");

  const int count = interface_count(spec.pid);
  spec.interfaces.resize(static_cast<std::size_t>(count));
  // Kept in a named variable because items() only refers to the object, and a temporary could be
  // gone before the loop runs.
  const auto interfaces = chip.value("interfaces", nlohmann::json::object());
  for (const auto& [name, entry] : interfaces.items()) {
    auto& slot = spec.interfaces[static_cast<std::size_t>(interface_index(name, count))];
    slot.model = entry.value("model", "none");
    // The model gets the whole entry, "model" included, so its settings stand beside the name.
    // Interfaces not listed keep "none" and an empty object.
    slot.params = entry;
  }
  spec.faults = parse_faults(chip.value("faults", nlohmann::json()), count);
  return spec;
}

}  // namespace

Scenario parse_scenario(const nlohmann::json& document) {
  Scenario scenario;
  if (!document.is_object()) throw std::runtime_error("sim scenario: the document must be a JSON object");
  scenario.timing = document.value("timing", true);
  // A document without "chips" is valid and gives an empty bus.
  const auto chips = document.value("chips", nlohmann::json::array());
  for (const auto& chip : chips) scenario.chips.push_back(parse_chip(chip));
  return scenario;
}

}  // namespace sim
