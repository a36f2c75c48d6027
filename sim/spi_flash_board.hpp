#pragma once
// An FPGA board whose configuration flash (a serial NOR flash, sim/spi_nor_flash.hpp) and reset line
// hang directly on the low data byte of an FTDI interface.
//
// Two wirings ("wiring" parameter):
//   "bitbang" (default): D0 clock, D1 FPGA reset (low = held in reset), D2 chip select (low =
//             selected), D3 the reset line inverted (high = held in reset), D4 flash data out
//             (MISO), D6 flash data in (MOSI); D5 and D7 unconnected.
//   "mpsse":  ADBUS0 clock, ADBUS1 MOSI, ADBUS2 MISO, ADBUS4 chip select, ADBUS7 FPGA reset (low =
//             held in reset), as the MPSSE engine's clock and data pins require.
// "reset_pin" (0..7) and "reset_active_low" (bool) choose which pin the FPGA's reset follows; the
// defaults are D1/low for "bitbang" and ADBUS7/low for "mpsse". Pins the host does not drive float
// high; so does MISO while the flash does not drive it.
//
// Synchronous bit-bang: each sample returns the pins as they were before the sample was applied (the
// chip reads the pins, then drives the new levels). MPSSE: see sim/mpsse_engine.hpp.
//
// report(): the flash's report (sim/spi_nor_flash.hpp) plus "reset_asserted", "reset_history"
// ([{"at_ms", "asserted"}], one entry per change of the reset line), "flash_changes",
// "changed_while_not_in_reset" (the flash changed, or was still busy changing, while the FPGA was
// not held in reset), "reset_released_after" (false only when the flash changed and the FPGA has
// not been let out of reset since), "bad_mpsse_commands".
#include <memory>

#include <nlohmann/json.hpp>

#include "sim/device_model.hpp"
#include "sim/mpsse_engine.hpp"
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

class SpiFlashBoard final : public DeviceModel, private PinPort {
 public:
  explicit SpiFlashBoard(const nlohmann::json& params);

  std::uint8_t bitbang_sample(std::uint8_t pins, std::uint8_t direction, Clock::time_point at) override;
  void mpsse_write(std::span<const std::uint8_t> commands, std::vector<std::uint8_t>& response,
                   Clock::time_point at) override;
  void chip_reset() override { m_mpsse.purge(); }
  nlohmann::json report() const override;

  const SpiNorFlash& flash() const { return m_flash; }
  bool reset_asserted() const { return m_reset_asserted; }

 private:
  std::uint8_t levels() const override;
  void drive(std::uint8_t outputs, std::uint8_t direction, Clock::time_point at) override;
  bool level(std::uint8_t levels, int pin) const { return ((levels >> pin) & 1) != 0; }
  bool reset_line_asserted(std::uint8_t levels) const { return level(levels, m_wiring.reset) != m_wiring.reset_active_low; }
  void flash_changed();

  std::string m_wiring_name;
  BoardWiring m_wiring;
  SpiNorFlash m_flash;
  MpsseEngine m_mpsse{*this};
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
