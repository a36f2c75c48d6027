#pragma once
// The simulated USB bus of the process: the chips of the current scenario and the state the rig
// keeps beside every libftdi context. One lock serialises the libftdi calls; it is released while
// a call waits for the chip (bit times, latency timer).
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <libusb.h>
#include <ftdi.h>
#include <nlohmann/json.hpp>

#include "sim/virtual_chip.hpp"

// The libusb handles the rig hands out (opaque types of libusb.h).
struct libusb_device {
  std::shared_ptr<sim::VirtualChip> chip;
};

struct libusb_device_handle {
  int unused = 0;
};

namespace sim {

struct ContextState {
  std::shared_ptr<VirtualChip> chip;   // set while open
  int interface_index = 0;             // 0 = A
  std::deque<std::uint8_t> leftover;   // bytes of the last IN transfer the caller did not take yet
  libusb_device_handle handle;
};

class Rig {
 public:
  // The rig of the process; the first call loads the scenario named by KORVEX_SIM_SCENARIO unless
  // a scenario was loaded explicitly, and arranges the report at exit (KORVEX_SIM_REPORT).
  static Rig& instance();
  // Marks that the test loads its own scenario, so that the environment's is not read.
  static void loading_explicitly();

  std::mutex& mutex() { return m_mutex; }

  // Lock held by the caller for the following.
  void load(const nlohmann::json& scenario);
  nlohmann::json report() const;
  const std::vector<std::shared_ptr<VirtualChip>>& chips() const { return m_chips; }
  // Numbers the bus listings of the scenario (1, 2, ...): every search for chips is one.
  std::uint64_t count_listing() { return ++m_listings; }
  ContextState* state(const ftdi_context* ctx);
  ContextState& attach(const ftdi_context* ctx);
  void detach(const ftdi_context* ctx);

 private:
  Rig() = default;
  static Rig& storage();

  std::once_flag m_setup;
  std::atomic<bool> m_explicit{false};
  std::mutex m_mutex;
  std::vector<std::shared_ptr<VirtualChip>> m_chips;
  std::uint64_t m_listings = 0;
  std::map<const ftdi_context*, std::unique_ptr<ContextState>> m_contexts;
};

}  // namespace sim
