#pragma once
// The serial NOR flash command set (JEDEC opcodes, 24-bit addresses MSB first) of the FPGA's
// configuration flash, sent through the board's pin port, and the bounded wait for its busy bit.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "flashers/fpga/ftdi_pin_port.hpp"

class SpiNorCommands {
 public:
  // Operations whose end is awaited by polling the flash's busy bit.
  enum class BusyOperation { PageProgram, SectorErase };

  // How long a busy flash is waited for before the programmer gives up. The worst times in serial
  // NOR datasheets are a few milliseconds for a page program and about three seconds for a 64 KiB
  // sector erase; the limits lie far above them.
  struct BusyLimits {
    std::chrono::milliseconds page_program{std::chrono::seconds(2)};
    std::chrono::milliseconds sector_erase{std::chrono::seconds(60)};
  };

  static constexpr std::size_t page_size = 256;
  static constexpr std::uint32_t sector_size = 64 * 1024;

  explicit SpiNorCommands(FtdiPinPort& pins) : m_pins(pins) {}

  // Release from deep power-down (on) or enter it.
  void spi_power(bool on);
  // The three JEDEC ID bytes; also printed on the console as "flash ID: 0x.. 0x.. 0x..".
  std::vector<std::uint8_t> spi_read_id();
  void spi_write_enable();
  void spi_sector_erase(std::uint32_t address);
  void spi_page_program(std::uint32_t address, const std::uint8_t* data, std::size_t length);
  void spi_read(std::uint32_t address, std::uint8_t* buffer, std::size_t length);
  // Polls the status until the flash is no longer busy; FtdiPinPort::Error once the operation's
  // limit is over.
  void spi_wait_ready(BusyOperation operation);

  BusyLimits m_busy_limits;

 private:
  FtdiPinPort& m_pins;
};
