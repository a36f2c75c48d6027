#pragma once
// The FTDI MPSSE command processor as a board behind the chip sees it: it turns the command bytes the
// host writes into pin changes on the low byte (ADBUS0 clock, ADBUS1 data out, ADBUS2 data in,
// ADBUS3..7 general purpose), clocked at the rate set by the divisor commands, and answers the
// commands that read. Covers set/read data bits (0x80..0x83), loopback (0x84/0x85), clock divisor
// (0x86), send immediate (0x87), divide-by-5 (0x8A/0x8B), three-phase and adaptive clocking
// switches, clock-only pulses (0x8E/0x8F) and every data shifting command without TMS (0x10..0x3F).
// Any other opcode is answered like the chip answers a bad command: 0xFA and the opcode.
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "sim/device_model.hpp"

namespace sim {

// The low data byte of the chip as a board wires it.
class PinPort {
 public:
  virtual ~PinPort() = default;
  // Level of the eight pins now: what the host drives where it drives, the board elsewhere.
  virtual std::uint8_t levels() const = 0;
  // The host drives `outputs` on the pins set in `direction`; the others are released.
  virtual void drive(std::uint8_t outputs, std::uint8_t direction, Clock::time_point at) = 0;
};

class MpsseEngine {
 public:
  explicit MpsseEngine(PinPort& port) : m_port(port) {}

  // Command bytes as written; a command split across writes completes with the next write.
  void write(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& response, Clock::time_point at);
  // Drops a partly received command (the host purged the chip).
  void purge() { m_pending.clear(); }

  std::size_t bad_commands() const { return m_bad_commands; }
  // Clock frequency in Hz from the divisor and the divide-by-5 prescaler.
  double clock_hz() const;

 private:
  // Bytes needed for the command at the start of `pending` (0 for an unknown opcode).
  std::size_t command_length(std::span<const std::uint8_t> pending) const;
  void execute(std::span<const std::uint8_t> command, std::vector<std::uint8_t>& response);
  void shift(std::uint8_t opcode, std::span<const std::uint8_t> command, std::vector<std::uint8_t>& response);
  // One clock period: `out` is the data output bit (or nothing to leave it), returns the data input
  // bit sampled on the read edge.
  bool clock_bit(std::uint8_t opcode, const bool* out);
  void step(std::uint8_t outputs);

  PinPort& m_port;
  std::vector<std::uint8_t> m_pending;
  std::uint8_t m_low_value = 0;
  std::uint8_t m_low_direction = 0;
  std::uint8_t m_high_value = 0;
  std::uint8_t m_high_direction = 0;
  std::uint16_t m_divisor = 0;
  bool m_divide_by_5 = true;  // the chip's state after reset
  bool m_loopback = false;
  std::size_t m_bad_commands = 0;
  Clock::time_point m_now{};
};

}  // namespace sim
