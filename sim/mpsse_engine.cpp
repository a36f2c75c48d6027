#include "sim/mpsse_engine.hpp"

#include <algorithm>

namespace sim {

namespace {

// Opcode bits of the data shifting commands.
constexpr std::uint8_t write_on_falling_edge = 0x01;
constexpr std::uint8_t bit_mode = 0x02;
constexpr std::uint8_t read_on_falling_edge = 0x04;
constexpr std::uint8_t lsb_first = 0x08;
constexpr std::uint8_t writes_data = 0x10;
constexpr std::uint8_t reads_data = 0x20;
constexpr std::uint8_t drives_tms = 0x40;

constexpr std::uint8_t pin_clock = 0x01;
constexpr std::uint8_t pin_data_out = 0x02;
constexpr std::uint8_t pin_data_in = 0x04;

constexpr std::uint8_t bad_command_reply = 0xFA;

bool is_shift_command(std::uint8_t opcode) {
  return opcode < 0x80 && (opcode & drives_tms) == 0 && (opcode & (writes_data | reads_data)) != 0;
}

}  // namespace

double MpsseEngine::clock_hz() const {
  const double base = m_divide_by_5 ? 12e6 : 60e6;
  return base / ((1.0 + m_divisor) * 2.0);
}

std::size_t MpsseEngine::command_length(std::span<const std::uint8_t> pending) const {
  const std::uint8_t opcode = pending[0];
  if (is_shift_command(opcode)) {
    if (opcode & bit_mode) return (opcode & writes_data) ? 3 : 2;
    if (pending.size() < 3) return 3;
    const std::size_t count = static_cast<std::size_t>(pending[1] | (pending[2] << 8)) + 1;
    return (opcode & writes_data) ? 3 + count : 3;
  }
  switch (opcode) {
    case 0x80: case 0x82: case 0x86: case 0x8F:
      return 3;
    case 0x8E:
      return 2;
    case 0x81: case 0x83: case 0x84: case 0x85: case 0x87: case 0x8A: case 0x8B:
    case 0x8C: case 0x8D: case 0x96: case 0x97:
      return 1;
    default:
      return 0;
  }
}

void MpsseEngine::write(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& response,
                        Clock::time_point at) {
  m_now = std::max(m_now, at);
  m_pending.insert(m_pending.end(), bytes.begin(), bytes.end());
  std::size_t used = 0;
  while (used < m_pending.size()) {
    const std::span<const std::uint8_t> rest(m_pending.data() + used, m_pending.size() - used);
    const std::size_t length = command_length(rest);
    if (length == 0) {
      ++m_bad_commands;
      response.push_back(bad_command_reply);
      response.push_back(rest[0]);
      ++used;
      continue;
    }
    if (rest.size() < length) break;
    execute(rest.first(length), response);
    used += length;
  }
  m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(used));
}

void MpsseEngine::execute(std::span<const std::uint8_t> command, std::vector<std::uint8_t>& response) {
  const std::uint8_t opcode = command[0];
  if (is_shift_command(opcode)) {
    shift(opcode, command, response);
    return;
  }
  switch (opcode) {
    case 0x80:
      m_low_value = command[1];
      m_low_direction = command[2];
      m_port.drive(m_low_value, m_low_direction, m_now);
      break;
    case 0x81:
      response.push_back(m_port.levels());
      break;
    case 0x82:
      m_high_value = command[1];
      m_high_direction = command[2];
      break;
    case 0x83:
      // Nothing is wired to the high byte: its inputs float high.
      response.push_back(static_cast<std::uint8_t>((m_high_value & m_high_direction) | ~m_high_direction));
      break;
    case 0x84: m_loopback = true; break;
    case 0x85: m_loopback = false; break;
    case 0x86: m_divisor = static_cast<std::uint16_t>(command[1] | (command[2] << 8)); break;
    case 0x8A: m_divide_by_5 = false; break;
    case 0x8B: m_divide_by_5 = true; break;
    case 0x8E:
      for (int i = 0; i <= command[1]; ++i) clock_bit(0, nullptr);
      break;
    case 0x8F: {
      const std::size_t pulses = (static_cast<std::size_t>(command[1] | (command[2] << 8)) + 1) * 8;
      for (std::size_t i = 0; i < pulses; ++i) clock_bit(0, nullptr);
      break;
    }
    default:
      break;  // send immediate, three-phase and adaptive clocking change nothing on these pins
  }
}

void MpsseEngine::shift(std::uint8_t opcode, std::span<const std::uint8_t> command,
                        std::vector<std::uint8_t>& response) {
  const bool lsb = (opcode & lsb_first) != 0;
  if (opcode & bit_mode) {
    const int bits = (command[1] & 0x07) + 1;  // the length field of a bit command has three bits
    const std::uint8_t data = (opcode & writes_data) ? command[2] : 0;
    std::uint8_t in = 0;
    for (int i = 0; i < bits; ++i) {
      const bool out = ((data >> (lsb ? i : 7 - i)) & 1) != 0;
      const bool bit = clock_bit(opcode, (opcode & writes_data) ? &out : nullptr);
      // Bits shift in at the least significant end (most significant first) or at the most
      // significant end (least significant first), as the chip's shift register does.
      in = lsb ? static_cast<std::uint8_t>((in >> 1) | (bit ? 0x80 : 0)) : static_cast<std::uint8_t>((in << 1) | (bit ? 1 : 0));
    }
    if (opcode & reads_data) response.push_back(in);
    return;
  }
  const std::size_t count = static_cast<std::size_t>(command[1] | (command[2] << 8)) + 1;
  for (std::size_t n = 0; n < count; ++n) {
    const std::uint8_t data = (opcode & writes_data) ? command[3 + n] : 0;
    std::uint8_t in = 0;
    for (int i = 0; i < 8; ++i) {
      const int position = lsb ? i : 7 - i;
      const bool out = ((data >> position) & 1) != 0;
      if (clock_bit(opcode, (opcode & writes_data) ? &out : nullptr)) in = static_cast<std::uint8_t>(in | (1 << position));
    }
    if (opcode & reads_data) response.push_back(in);
  }
}

bool MpsseEngine::clock_bit(std::uint8_t opcode, const bool* out) {
  // A clock period leaves the idle level set by 0x80 and returns to it. Data out changes on the
  // write edge; data in is taken on the read edge from the level just before that edge.
  const bool idle_high = (m_low_value & pin_clock) != 0;
  const bool write_falling = (opcode & write_on_falling_edge) != 0;
  const bool read_falling = (opcode & read_on_falling_edge) != 0;
  const auto data_out = [&](std::uint8_t value) {
    if (!out) return value;
    return static_cast<std::uint8_t>(*out ? (value | pin_data_out) : (value & ~pin_data_out));
  };
  const auto data_in = [&] {
    const std::uint8_t before = m_port.levels();
    return (before & (m_loopback ? pin_data_out : pin_data_in)) != 0;
  };
  const bool first_edge_falling = idle_high;
  const bool write_on_first = write_falling == first_edge_falling;
  if (!write_on_first && out) {
    // The bit is set up before the first edge (it changed on the previous period's last edge).
    step(data_out(m_low_value));
  }
  bool sampled = false;
  // First edge.
  std::uint8_t value = static_cast<std::uint8_t>(m_low_value ^ pin_clock);
  if (write_on_first) value = data_out(value);
  if (read_falling == first_edge_falling) sampled = data_in();
  step(value);
  // Second edge, back to idle.
  value = static_cast<std::uint8_t>(value ^ pin_clock);
  if (read_falling != first_edge_falling) sampled = data_in();
  step(value);
  return sampled;
}

void MpsseEngine::step(std::uint8_t outputs) {
  m_low_value = outputs;
  m_port.drive(m_low_value, m_low_direction, m_now);
  m_now += std::chrono::nanoseconds(static_cast<long long>(1e9 / (2.0 * clock_hz())));
}

}  // namespace sim
