#pragma once
// The scenario document read into plain records: chips on the virtual USB bus, the model on each
// of their interfaces, timing and faults.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim {

// A JSON number, or a string read with its base prefix ("0x0403", "010", "1000").
// Throws std::runtime_error naming `what` for anything else.
long long scenario_number(const nlohmann::json& value, const std::string& what);

// The number of params[key] as an int, or the fallback when the member is missing.
int scenario_number_or(const nlohmann::json& params, const char* key, int fallback);

struct CorruptionSpec {
  int interface = 0;          // 0 = A, 1 = B, ...
  bool to_host = true;        // direction of the byte stream whose byte is changed
  std::uint64_t offset = 0;   // index of the byte in that stream, counted from the scenario's load
  std::uint8_t xor_mask = 0xFF;
};

struct FaultSpec {
  std::optional<std::uint64_t> unplug_after_bytes;
  std::optional<long long> unplug_after_ms;
  // The chip is plugged in at the bus's N-th listing since the scenario's load (1 = from the
  // start): earlier listings do not show it.
  std::optional<std::uint64_t> plug_in_at_listing;
  std::optional<std::uint64_t> stop_answering_after_bytes;
  std::vector<CorruptionSpec> corrupt;
};

struct InterfaceSpec {
  std::string model = "none";
  nlohmann::json params = nlohmann::json::object();
};

struct ChipSpec {
  int vid = 0x0403;
  int pid = 0x6010;
  int bus = 1;
  std::vector<int> ports{1};
  int latency_ms = 16;
  bool high_speed = true;   // 512-byte USB packets and 4 KiB buffers (FT2232H); false: 64 bytes
  std::string description;
  std::string serial;
  std::vector<InterfaceSpec> interfaces;   // index 0 = A; as many as the chip type has
  FaultSpec faults;

  // "bus-port.port...", the USB location as the updater writes it.
  std::string key() const;
};

struct Scenario {
  bool timing = true;
  std::vector<ChipSpec> chips;
};

// Number of UART/bit-bang interfaces of an FTDI chip with this product ID.
int interface_count(int pid);

// Throws std::runtime_error (or the JSON library's type errors) for a malformed scenario.
Scenario parse_scenario(const nlohmann::json& document);

}  // namespace sim
