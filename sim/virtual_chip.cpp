/*
 * Keeps the plug state and USB byte count of one simulated chip and turns its configured faults
 * into events. A caller asks how much of a transfer may pass, then reports the amount to moved,
 * which advances the count that both byte limits are measured against. The time fault has no
 * timer: it takes effect when plugged or listed is next asked with a late enough time.
 */
#include "sim/virtual_chip.hpp"

#include <algorithm>
#include <cmath>

namespace sim {

VirtualChip::VirtualChip(ChipSpec spec, std::vector<std::unique_ptr<ChipInterface>> interfaces)
    : m_spec(std::move(spec)), m_interfaces(std::move(interfaces)), m_epoch(Clock::now()) {}

bool VirtualChip::plugged(Clock::time_point now) {
  // The delay runs from the first open, so a chip that was never opened does not time out.
  if (m_plugged && m_first_open && m_spec.faults.unplug_after_ms &&
      now - *m_first_open >= std::chrono::milliseconds(*m_spec.faults.unplug_after_ms))
    unplug(now);
  return m_plugged;
}

bool VirtualChip::listed(std::uint64_t listing, Clock::time_point now) {
  const auto& plug_in = m_spec.faults.plug_in_at_listing;
  return (!plug_in || listing >= *plug_in) && plugged(now);
}

void VirtualChip::unplug(Clock::time_point now) {
  // A later call must not overwrite the time of the first unplugging.
  if (!m_plugged) return;
  m_plugged = false;
  m_unplugged_at = now;
}

void VirtualChip::opened(Clock::time_point now) {
  if (!m_first_open) m_first_open = now;
}

std::size_t VirtualChip::admit(std::size_t wanted) const {
  const auto& limit = m_spec.faults.unplug_after_bytes;
  if (!limit) return wanted;
  // The comparison keeps the unsigned subtraction from wrapping: with a limit of 100 and 120 bytes
  // counted, 0 are left.
  const std::uint64_t left = *limit > m_bytes ? *limit - m_bytes : 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(left, wanted));
}

std::size_t VirtualChip::until_silent(std::size_t wanted) const {
  const auto& limit = m_spec.faults.stop_answering_after_bytes;
  // Once silent, the limit is behind the count and would hold back everything, so it no longer
  // applies.
  if (!limit || m_silent) return wanted;
  const std::uint64_t left = *limit > m_bytes ? *limit - m_bytes : 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(left, wanted));
}

void VirtualChip::moved(std::size_t bytes, Clock::time_point now) {
  m_bytes += bytes;
  const auto& faults = m_spec.faults;
  // The count can step over the limit, hence >=; m_silent keeps go_silent to a single round.
  if (!m_silent && faults.stop_answering_after_bytes && m_bytes >= *faults.stop_answering_after_bytes) {
    m_silent = true;
    for (auto& iface : m_interfaces) iface->go_silent(now);
  }
  if (faults.unplug_after_bytes && m_bytes >= *faults.unplug_after_bytes) unplug(now);
}

nlohmann::json VirtualChip::report() const {
  nlohmann::json out;
  out["key"] = m_spec.key();
  out["vid"] = m_spec.vid;
  out["pid"] = m_spec.pid;
  out["plugged"] = m_plugged;
  // Rounded to a thousandth of a millisecond: 12.34567 is reported as 12.346.
  if (m_unplugged_at)
    out["unplugged_at_ms"] =
        std::round(std::chrono::duration<double, std::milli>(*m_unplugged_at - m_epoch).count() * 1000.0) / 1000.0;
  out["silent"] = m_silent;
  out["usb_bytes"] = m_bytes;
  out["bulk_transfers"] = {{"out", m_transfers_out}, {"in", m_transfers_in}};
  out["interfaces"] = nlohmann::json::object();
  for (const auto& iface : m_interfaces) out["interfaces"][std::string(1, iface->name())] = iface->report();
  return out;
}

}  // namespace sim
