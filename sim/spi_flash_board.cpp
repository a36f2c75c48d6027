/*
 * Simulates a board by turning successive pin samples into SPI events for the flash and changes of
 * the FPGA's reset line. bitbang_sample passes each sample to drive, which compares the pin levels
 * before and after it to find clock, chip select and reset edges. The flash reports its changes
 * through a callback, and these are set against the reset state to tell whether it was altered
 * while the FPGA was running.
 */
#include "sim/spi_flash_board.hpp"

#include <stdexcept>
#include <string>

#include "sim/scenario.hpp"

namespace sim {

namespace {

constexpr BoardWiring bitbang_wiring{.clock = 0, .mosi = 6, .miso = 4, .chip_select = 2, .reset = 1, .reset_active_low = true};

BoardWiring wiring_from(const nlohmann::json& params) {
  BoardWiring wiring = bitbang_wiring;
  if (params.contains("reset_pin")) {
    wiring.reset = static_cast<int>(scenario_number(params.at("reset_pin"), "reset_pin"));
    // The pin number becomes a shift count on an eight-bit level, hence the range.
    if (wiring.reset < 0 || wiring.reset > 7) throw std::invalid_argument("spi-flash: \"reset_pin\" must be 0..7");
  }
  if (params.contains("reset_active_low")) wiring.reset_active_low = params.at("reset_active_low").get<bool>();
  return wiring;
}

}  // namespace

SpiFlashBoard::SpiFlashBoard(const nlohmann::json& params)
    : m_wiring(wiring_from(params)),
      m_flash(spi_nor_config_from(params)) {
  // No pin is driven yet, so all read high: an active-low reset starts released, an active-high
  // one asserted. This initial state gets no history entry.
  m_reset_asserted = reset_line_asserted(levels());
  // The callback holds this, so the board must stay at its address while the flash can call it.
  m_flash.on_change([this](std::uint32_t, std::size_t) { flash_changed(); });
}

std::uint8_t SpiFlashBoard::levels() const {
  std::uint8_t result = 0xFF;  // pull-ups on everything nobody drives
  const auto miso = m_flash.miso();
  // Only a low MISO needs handling, as released pins already read high; with MISO on D4, 0xFF
  // becomes 0xEF.
  if (miso && !*miso && !(m_direction & (1 << m_wiring.miso))) result = static_cast<std::uint8_t>(result & ~(1 << m_wiring.miso));
  return static_cast<std::uint8_t>((result & ~m_direction) | (m_outputs & m_direction));
}

void SpiFlashBoard::drive(std::uint8_t outputs, std::uint8_t direction, Clock::time_point at) {
  m_last_at = at;
  const std::uint8_t before = levels();
  m_outputs = outputs;
  m_direction = direction;
  const std::uint8_t after = levels();

  const bool selected_before = !level(before, m_wiring.chip_select);
  const bool selected_after = !level(after, m_wiring.chip_select);
  // Clock edges count only while chip select stays low through them; the flash samples its data
  // input as it was before the edge.
  if (selected_before && selected_after) {
    const bool clock_before = level(before, m_wiring.clock);
    const bool clock_after = level(after, m_wiring.clock);
    // The data bit comes from the earlier sample, so the host must set MOSI at least one sample
    // before raising the clock.
    if (!clock_before && clock_after) m_flash.clock_rising(level(before, m_wiring.mosi), at);
    if (clock_before && !clock_after) m_flash.clock_falling(at);
  }
  if (selected_before != selected_after) m_flash.select(selected_after, at);

  // Updated after the flash calls, so a change reported during them is judged by the reset state
  // before this sample.
  const bool asserted = reset_line_asserted(levels());
  if (asserted != m_reset_asserted) {
    m_reset_asserted = asserted;
    // Counted from the board's construction.
    const double at_ms = std::chrono::duration<double, std::milli>(at - m_created).count();
    m_reset_history.push_back({{"at_ms", at_ms}, {"asserted", asserted}});
    if (!asserted) {
      // Letting the FPGA load itself while a program or erase is still running is as bad as
      // changing the flash under a running FPGA.
      if (m_flash.busy(at)) m_changed_while_not_in_reset = true;
      // Each release sets this and each flash change clears it, so the report shows which came
      // last.
      m_released_since_change = true;
    }
  }
}

void SpiFlashBoard::flash_changed() {
  ++m_flash_changes;
  if (!m_reset_asserted) m_changed_while_not_in_reset = true;
  m_released_since_change = false;
}

std::uint8_t SpiFlashBoard::bitbang_sample(std::uint8_t pins, std::uint8_t direction, Clock::time_point at) {
  // Read before driving: a flash bit put out by this sample's falling clock edge shows up in the
  // next sample's result.
  const std::uint8_t read = levels();
  drive(pins, direction, at);
  return read;
}

nlohmann::json SpiFlashBoard::report() const {
  // Starts from the flash's own report and adds the board's keys at the same level.
  nlohmann::json out = m_flash.report();
  out["reset_asserted"] = m_reset_asserted;
  out["reset_history"] = m_reset_history;
  out["flash_changes"] = m_flash_changes;
  out["changed_while_not_in_reset"] = m_changed_while_not_in_reset;
  out["reset_released_after"] = m_released_since_change;
  return out;
}

std::unique_ptr<DeviceModel> make_spi_flash_board(const nlohmann::json& params) {
  return std::make_unique<SpiFlashBoard>(params);
}

}  // namespace sim
