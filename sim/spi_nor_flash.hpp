#pragma once
// A serial NOR flash as seen on its four SPI wires (chip select, clock, data in, data out), with
// the JEDEC command set of the common 24-bit-address parts: READ IDENTIFICATION 0x9F, WRITE ENABLE
// 0x06 / WRITE DISABLE 0x04, READ STATUS 0x05, PAGE PROGRAM 0x02, 64 KiB SECTOR ERASE 0xD8, CHIP
// ERASE 0xC7 / 0x60, READ 0x03, FAST READ 0x0B, DEEP POWER-DOWN 0xB9 and RELEASE 0xAB.
//
// The flash samples its data input on rising clock edges and changes its output after falling edges
// (SPI modes 0 and 3), most significant bit first. Program, erase, write enable/disable and the
// power commands take effect when chip select goes high on a byte boundary; while a program or erase
// is in progress only READ STATUS is obeyed, and while powered down only RELEASE.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/device_model.hpp"

namespace sim {

struct SpiNorConfig {
  std::array<std::uint8_t, 3> jedec_id{0xEF, 0x40, 0x15};  // manufacturer, memory type, capacity
  std::uint8_t electronic_signature = 0x14;                // answer of RELEASE with dummy bytes
  std::size_t size = 2 * 1024 * 1024;
  std::chrono::microseconds page_program_time{700};
  std::chrono::microseconds sector_erase_time{150'000};
  std::chrono::microseconds chip_erase_time{5'000'000};
  std::uint8_t fill = 0xFF;  // content at power-up
  // Worn cells: address -> bits that flip in the cell once a page program has written it.
  std::map<std::uint32_t, std::uint8_t> weak_cells;
};

// Reads the configuration from model parameters: "jedec_id" (array of three bytes or a hex text such
// as "EF4015"), "size_bytes" (default: 2 to the power of the capacity byte), "signature",
// "page_program_us", "sector_erase_ms", "chip_erase_ms", "fill", "weak_cells" ([{"address", "xor"}]).
SpiNorConfig spi_nor_config_from(const nlohmann::json& params);

class SpiNorFlash {
 public:
  static constexpr std::size_t page_size = 256;
  static constexpr std::size_t sector_size = 64 * 1024;

  explicit SpiNorFlash(const SpiNorConfig& config);

  // Called with the address range of every change of the memory array, as it happens.
  void on_change(std::function<void(std::uint32_t first, std::size_t length)> observer) {
    m_on_change = std::move(observer);
  }

  void select(bool selected, Clock::time_point at);
  void clock_rising(bool mosi, Clock::time_point at);
  void clock_falling(Clock::time_point at);
  // The level the flash drives on its data output, or nothing while the output floats.
  std::optional<bool> miso() const { return m_miso; }

  bool busy(Clock::time_point at) const { return m_busy_until && at < *m_busy_until; }
  bool powered_down() const { return m_powered_down; }
  const std::vector<std::uint8_t>& memory() const { return m_memory; }

  // Image of the programmed range, counters of what the flash obeyed and refused.
  nlohmann::json report() const;

 private:
  enum class Phase { Opcode, Address, Dummy, Data, Ignore };

  void byte_received(std::uint8_t byte, Clock::time_point at);
  void opcode_received(std::uint8_t opcode, Clock::time_point at);
  void finish_command(Clock::time_point at);
  std::uint8_t next_output_byte(Clock::time_point at);
  std::uint8_t status(Clock::time_point at);
  void settle(Clock::time_point at);
  void start_busy(Clock::time_point at, std::chrono::microseconds duration);
  void changed(std::uint32_t first, std::size_t length);
  std::uint32_t wrap(std::uint64_t address) const { return static_cast<std::uint32_t>(address % m_memory.size()); }

  SpiNorConfig m_config;
  std::vector<std::uint8_t> m_memory;
  std::function<void(std::uint32_t, std::size_t)> m_on_change;

  // Status.
  bool m_write_enabled = false;
  bool m_powered_down = false;
  std::optional<Clock::time_point> m_busy_until;

  // The transaction in progress (chip select low).
  bool m_selected = false;
  int m_bit_count = 0;  // bits of the current byte received so far
  std::uint8_t m_in_shift = 0;
  std::size_t m_bytes_in = 0;  // whole bytes received in this transaction
  Phase m_phase = Phase::Opcode;
  std::uint8_t m_opcode = 0;
  std::uint32_t m_address = 0;
  int m_address_bytes = 0;
  std::uint8_t m_out_byte = 0xFF;
  bool m_out_driven = false;
  std::optional<bool> m_miso;
  std::size_t m_output_index = 0;
  std::map<std::uint8_t, std::uint8_t> m_page_latch;  // offset in page -> byte to program

  // What happened, for the report.
  std::size_t m_page_programs = 0;
  std::size_t m_chip_erases = 0;
  std::map<std::uint32_t, std::size_t> m_sector_erases;  // sector address -> count
  std::map<std::string, std::size_t> m_refused;          // reason -> count
  std::optional<std::uint32_t> m_programmed_first;
  std::uint32_t m_programmed_end = 0;
};

}  // namespace sim
