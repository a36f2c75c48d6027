#pragma once
// The ROM bootloader of an STM32 on its USART, as ST's application note AN3155 describes it.
//
// The bootloader waits for 0x7F in 8 data bits, even parity, 1 stop bit and answers ACK (0x79); it
// takes the rate of that byte as its own (up to "max_baudrate"). Anything else before that byte, or
// in another frame, gets no answer. From then on it reads commands as a code and its complement
// and answers ACK, NACK (0x1F) or the reply of the command: GET 0x00, GET VERSION 0x01, GET ID 0x02,
// READ MEMORY 0x11, GO 0x21, WRITE MEMORY 0x31 (0x32 alike), ERASE 0x43, EXTENDED ERASE 0x44 (0x45
// alike), WRITE PROTECT 0x63, WRITE UNPROTECT 0x73, READOUT PROTECT 0x82, READOUT UNPROTECT 0x92 and
// GET CHECKSUM 0xA1, each only when the configured command set offers it. Bytes sent in a wrong
// frame or at another rate after synchronisation arrive inverted (garbage). Addresses and checksums
// are checked as AN3155 requires; a bad checksum, an address outside the part's memory, an unaligned
// write address or a length past the end of an area is answered with NACK. Flash behaves like
// flash: erased is 0xFF, and a write over a word that is not erased is refused with NACK.
// GO leaves the bootloader: what the host sends afterwards reaches the application, which answers
// nothing. The protection commands and writes to the option bytes end with a system reset.
//
// Modem lines: the line named by "reset_line" ("dtr" default, "rts", "none") holds the chip in reset
// while asserted; releasing it restarts the chip into the bootloader (a new 0x7F is needed) when
// BOOT0 is high, into the application otherwise. BOOT0 follows "boot0_line" ("rts" default, "dtr",
// "none" = always high): high while that line is not asserted (pin high), or while it is asserted
// when "boot0_high_when_asserted" is true.
//
// Parameters: "product_id" (default 0x410), "bootloader_version" (0x31), "commands" (array of codes;
// default 0x00 0x01 0x02 0x11 0x21 0x31 0x44 0x63 0x73 0x82 0x92), "busy_bytes" (BUSY 0x76 bytes
// sent before the final answer of a write, erase or protection command, 0), "write_ms" (time to
// program a block into flash, 2), "erase_page_ms" (20), "mass_erase_ms" (100), "readout_protected"
// (false), "max_baudrate" (115200).
//
// report(): "product_id", "state" ("awaiting_sync", "command", "application", "held_in_reset"),
// "flash" {"written_range" {"start","end"} or null, "image_hex" of that range, "pages" [{"page",
// "address", "erases", "writes"}] for pages erased or written, "page_erases", "writes",
// "mass_erases"}, "ram" {"written_range", "image_hex"}, "go" [{"address", "stack_pointer",
// "entry"}], "resets" [{"at_ms", "cause", "boot0"}], "modem_lines" [{"at_ms", "dtr", "rts"}],
// "readout_protected", "write_protected_sectors", "commands" {code: count}, "nacks",
// "bytes_to_application".
#include <map>
#include <memory>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/device_model.hpp"
#include "sim/stm32_memory.hpp"

namespace sim {

class Stm32Bootloader final : public DeviceModel {
 public:
  explicit Stm32Bootloader(const nlohmann::json& params);

  void uart_byte(std::uint8_t byte, const LineSettings& host_line, Clock::time_point at, UartOutput& out) override;
  void modem_lines(bool dtr, bool rts, Clock::time_point at) override;
  nlohmann::json report() const override;

  const Stm32Memory& memory() const { return m_memory; }

 private:
  enum class State { awaiting_sync, command, application, held_in_reset };
  // What the bootloader is reading: a command, or a frame of the command under way.
  enum class Phase { code, read_address, read_length, go_address, write_address, write_data, erase, extended_erase,
                     protect_list, checksum_address, checksum_length };
  enum class Line { none, dtr, rts };

  std::size_t frame_length() const;
  void frame_received(Clock::time_point at, UartOutput& out);
  void command(std::uint8_t code, Clock::time_point at, UartOutput& out);
  void write_data(std::span<const std::uint8_t> frame, Clock::time_point at, UartOutput& out);
  void erase(std::span<const std::uint8_t> frame, Clock::time_point at, UartOutput& out);
  void extended_erase(std::span<const std::uint8_t> frame, Clock::time_point at, UartOutput& out);
  void write_protect(std::span<const std::uint8_t> frame, Clock::time_point at, UartOutput& out);
  void checksum(std::span<const std::uint8_t> frame, Clock::time_point at, UartOutput& out);

  void ack(Clock::time_point at, UartOutput& out);
  void nack(Clock::time_point at, UartOutput& out);
  // The final answer of a long operation: BUSY bytes while it runs, then ACK or NACK.
  void finish(bool ok, Clock::time_point at, Clock::duration takes, UartOutput& out);
  void system_reset(Clock::time_point at, const char* cause);
  bool boot0() const;
  bool line_ok(const LineSettings& line) const;
  double ms_since_start(Clock::time_point at) const;

  Stm32Memory m_memory;
  std::uint8_t m_version;
  std::vector<std::uint8_t> m_commands;
  int m_busy_bytes;
  Clock::duration m_write_time;
  Clock::duration m_erase_page_time;
  Clock::duration m_mass_erase_time;
  int m_max_baudrate;
  Line m_reset_line = Line::dtr;
  Line m_boot0_line = Line::rts;
  bool m_boot0_high_when_asserted = false;

  State m_state = State::awaiting_sync;
  Phase m_phase = Phase::code;
  std::vector<std::uint8_t> m_frame;
  std::uint32_t m_address = 0;
  int m_sync_baudrate = 0;
  bool m_readout_protected;
  bool m_dtr = false;
  bool m_rts = false;
  Clock::time_point m_created = Clock::now();

  nlohmann::json m_go = nlohmann::json::array();
  nlohmann::json m_resets = nlohmann::json::array();
  nlohmann::json m_modem_history = nlohmann::json::array();
  std::map<std::uint8_t, std::size_t> m_command_counts;
  std::size_t m_nacks = 0;
  std::size_t m_application_bytes = 0;
};

std::unique_ptr<DeviceModel> make_stm32_bootloader(const nlohmann::json& params);

}  // namespace sim
