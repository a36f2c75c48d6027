#pragma once
// A simulated FTDI chip on the virtual USB bus: its location, its interfaces and the faults that
// make it vanish or go quiet.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/chip_interface.hpp"
#include "sim/scenario.hpp"

namespace sim {

class VirtualChip {
 public:
  VirtualChip(ChipSpec spec, std::vector<std::unique_ptr<ChipInterface>> interfaces);

  const ChipSpec& spec() const { return m_spec; }
  int interface_count() const { return static_cast<int>(m_interfaces.size()); }
  ChipInterface& interface_at(int index) { return *m_interfaces.at(static_cast<std::size_t>(index)); }

  // False once the chip has been unplugged (by a fault, or because the scenario was replaced).
  bool plugged(Clock::time_point now);
  // Whether the bus's listing with this number (see Rig::count_listing) shows the chip.
  bool listed(std::uint64_t listing, Clock::time_point now);
  void unplug(Clock::time_point now);
  void opened(Clock::time_point now);

  // How many of `wanted` bytes cross the USB before the chip vanishes (all of them without an
  // unplug fault); `moved` then counts the bytes and fires the byte-count faults.
  std::size_t admit(std::size_t wanted) const;
  // How many of `wanted` bytes still cross before the device stops answering.
  std::size_t until_silent(std::size_t wanted) const;
  void moved(std::size_t bytes, Clock::time_point now);
  // Counts one bulk transfer towards the chip (OUT) or the host (IN), empty ones included.
  void bulk_transfer(bool to_host) { ++(to_host ? m_transfers_in : m_transfers_out); }

  nlohmann::json report() const;

 private:
  ChipSpec m_spec;
  std::vector<std::unique_ptr<ChipInterface>> m_interfaces;
  bool m_plugged = true;
  bool m_silent = false;
  std::uint64_t m_bytes = 0;
  std::uint64_t m_transfers_out = 0;
  std::uint64_t m_transfers_in = 0;
  std::optional<Clock::time_point> m_first_open;
  std::optional<Clock::time_point> m_unplugged_at;
  Clock::time_point m_epoch;
};

}  // namespace sim
