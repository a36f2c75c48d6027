/*
 * Turns each flash operation into one byte string of opcode, address and data, and hands it to the
 * pin port, which clocks it out in a single chip-select frame. SPI moves a byte in for each byte
 * out, so reads send padding and drop what arrived during the command bytes. Erasing and
 * programming only start the work inside the flash: the caller sends a write enable first and
 * calls spi_wait_ready afterwards, before the next command.
 */
#include "flashers/fpga/spi_nor_commands.hpp"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view busy_too_long_format = "SPI flash did not finish the {} within {:g} s";
constexpr std::string_view page_program_name = "page program";
constexpr std::string_view sector_erase_name = "sector erase";
constexpr std::string_view flash_id_label = "flash ID:";
constexpr std::string_view flash_id_byte_format = " 0x{:02X}";

constexpr std::uint8_t op_release_power_down = 0xAB;
constexpr std::uint8_t op_deep_power_down = 0xB9;
constexpr std::uint8_t op_read_id = 0x9F;
constexpr std::uint8_t op_write_enable = 0x06;
constexpr std::uint8_t op_sector_erase = 0xD8;
constexpr std::uint8_t op_page_program = 0x02;
constexpr std::uint8_t op_read = 0x03;
constexpr std::uint8_t op_read_status = 0x05;
constexpr std::uint8_t status_busy = 0x01;
constexpr std::size_t address_bytes = 3;

// Pause between two status reads of a busy flash. A status read alone takes a few USB round trips,
// about as long as a page program, so the flash is asked again almost at once.
constexpr int busy_poll_ms = 1;

// The opcode, the address and room for `data_bytes` more (zeros until filled in).
std::vector<std::uint8_t> with_address(std::uint8_t opcode, std::uint32_t address, std::size_t data_bytes = 0) {
  // The address goes out as three bytes, highest first: 0x012345 becomes 01 23 45. Bits above the
  // 24th are dropped, so callers must stay below 16 MiB.
  std::vector<std::uint8_t> out(1 + address_bytes + data_bytes, 0);
  out[0] = opcode;
  out[1] = static_cast<std::uint8_t>(address >> 16);
  out[2] = static_cast<std::uint8_t>(address >> 8);
  out[3] = static_cast<std::uint8_t>(address);
  return out;
}

}  // namespace

void SpiNorCommands::spi_power(bool on) { m_pins.transfer({on ? op_release_power_down : op_deep_power_down}, false); }

std::vector<std::uint8_t> SpiNorCommands::spi_read_id() {
  const auto in = m_pins.transfer({op_read_id, 0, 0, 0}, true);
  // The first byte came in while the opcode was going out and carries no ID.
  std::vector<std::uint8_t> id(in.begin() + 1, in.end());
  fmt::print("{}", flash_id_label);
  for (const auto byte : id) fmt::print(fmt::runtime(flash_id_byte_format), byte);
  fmt::print("\n");
  std::fflush(stdout);
  return id;
}

void SpiNorCommands::spi_write_enable() { m_pins.transfer({op_write_enable}, false); }

void SpiNorCommands::spi_sector_erase(std::uint32_t address) {
  m_pins.transfer(with_address(op_sector_erase, address), false);
}

// The length must keep the data within one page; program_file splits its writes for that.
void SpiNorCommands::spi_page_program(std::uint32_t address, const std::uint8_t* data, std::size_t length) {
  auto out = with_address(op_page_program, address, length);
  std::copy(data, data + length, out.begin() + 1 + address_bytes);
  m_pins.transfer(out, false);
}

void SpiNorCommands::spi_read(std::uint32_t address, std::uint8_t* buffer, std::size_t length) {
  const auto in = m_pins.transfer(with_address(op_read, address, length), true);
  // Skips the four bytes clocked in during opcode and address; the caller's buffer needs room for
  // the full length.
  std::copy(in.begin() + 1 + address_bytes, in.end(), buffer);
}

void SpiNorCommands::spi_wait_ready(BusyOperation operation) {
  const auto [limit, name] = operation == BusyOperation::PageProgram
                                 ? std::pair{m_busy_limits.page_program, page_program_name}
                                 : std::pair{m_busy_limits.sector_erase, sector_erase_name};
  const auto started = Clock::now();
  // Each poll is a complete command, and the status is its second byte. The limit is checked only
  // after a busy answer, so a flash found ready passes even when the time is already over.
  while ((m_pins.transfer({op_read_status, 0x00}, true)[1] & status_busy) != 0) {
    if (Clock::now() - started >= limit) {
      throw FtdiPinPort::Error(fmt::format(fmt::runtime(busy_too_long_format), name,
                                           std::chrono::duration<double>(limit).count()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(busy_poll_ms));
  }
}
