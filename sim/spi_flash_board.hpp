#pragma once
// An FPGA board whose configuration flash (a serial NOR flash, sim/spi_nor_flash.hpp) and reset line
// hang directly on the low data byte of an FTDI interface, driven in synchronous bit-bang.
//
// Wiring: D0 clock, D1 FPGA reset (low = held in reset), D2 chip select (low = selected), D3 the
// reset line inverted (high = held in reset), D4 flash data out (MISO), D6 flash data in (MOSI); D5
// and D7 unconnected. "reset_pin" (0..7) and "reset_active_low" (bool) choose which pin the FPGA's
// reset follows (default D1, low). Pins the host does not drive float high; so does MISO while the
// flash does not drive it.
//
// Each sample returns the pins as they were before the sample was applied (the chip reads the pins,
// then drives the new levels).
//
// report(): the flash's report (sim/spi_nor_flash.hpp) plus "reset_asserted", "reset_history"
// ([{"at_ms", "asserted"}], one entry per change of the reset line), "flash_changes",
// "changed_while_not_in_reset" (the flash changed, or was still busy changing, while the FPGA was
// not held in reset), "reset_released_after" (false only when the flash changed and the FPGA has
// not been let out of reset since).
#include <cstdint>
#include <memory>

#include <nlohmann/json.hpp>

#include "sim/device_model.hpp"
#include "sim/spi_nor_flash.hpp"

namespace sim {

struct BoardWiring {
  int clock;
  int mosi;
  int miso;
  int chip_select;
  int reset;
  bool reset_active_low;
};

class SpiFlashBoard final : public DeviceModel {
 public:
  explicit SpiFlashBoard(const nlohmann::json& params);

  std::uint8_t bitbang_sample(std::uint8_t pins, std::uint8_t direction, Clock::time_point at) override;
  nlohmann::json report() const override;

  const SpiNorFlash& flash() const { return m_flash; }
  bool reset_asserted() const { return m_reset_asserted; }

 private:
  // Level of the eight pins now: what the host drives where it drives, the board elsewhere.
  std::uint8_t levels() const;
  // The host drives `outputs` on the pins set in `direction`; the others are released.
  void drive(std::uint8_t outputs, std::uint8_t direction, Clock::time_point at);
  bool level(std::uint8_t levels, int pin) const { return ((levels >> pin) & 1) != 0; }
  bool reset_line_asserted(std::uint8_t levels) const { return level(levels, m_wiring.reset) != m_wiring.reset_active_low; }
  void flash_changed();

  BoardWiring m_wiring;
  SpiNorFlash m_flash;
  std::uint8_t m_outputs = 0;
  std::uint8_t m_direction = 0;
  Clock::time_point m_created = Clock::now();
  Clock::time_point m_last_at{};

  bool m_reset_asserted = false;
  nlohmann::json m_reset_history = nlohmann::json::array();
  std::size_t m_flash_changes = 0;
  bool m_changed_while_not_in_reset = false;
  bool m_released_since_change = true;
};

std::unique_ptr<DeviceModel> make_spi_flash_board(const nlohmann::json& params);

}  // namespace sim
