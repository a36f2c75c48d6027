/*
 * Simulates the serial bootloader of an STM32 as a state machine driven by received bytes and
 * modem line changes. After the sync byte fixes the baud rate, bytes collect in m_frame until
 * frame_length says the frame is complete; frame_received then checks it and either answers or
 * sets the phase that tells how to read the next frame. Memory operations take effect at once in
 * m_memory, while their answers carry later times to model the duration. A reset, by line or by
 * command, drops the dialogue and lets BOOT0 choose between bootloader and application.
 */
#include "sim/stm32_bootloader.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "sim/scenario.hpp"

namespace sim {

namespace {

constexpr std::uint8_t ack_byte = 0x79;
constexpr std::uint8_t nack_byte = 0x1F;
constexpr std::uint8_t busy_byte = 0x76;
constexpr std::uint8_t sync_byte = 0x7F;

// The no_stretch codes are handled exactly like their plain counterparts. Whether busy bytes are
// sent depends on the "busy_bytes" parameter, not on the code used.
constexpr std::uint8_t cmd_get = 0x00;
constexpr std::uint8_t cmd_get_version = 0x01;
constexpr std::uint8_t cmd_get_id = 0x02;
constexpr std::uint8_t cmd_read = 0x11;
constexpr std::uint8_t cmd_go = 0x21;
constexpr std::uint8_t cmd_write = 0x31;
constexpr std::uint8_t cmd_write_no_stretch = 0x32;
constexpr std::uint8_t cmd_erase = 0x43;
constexpr std::uint8_t cmd_extended_erase = 0x44;
constexpr std::uint8_t cmd_extended_erase_no_stretch = 0x45;
constexpr std::uint8_t cmd_write_protect = 0x63;
constexpr std::uint8_t cmd_write_protect_no_stretch = 0x64;
constexpr std::uint8_t cmd_write_unprotect = 0x73;
constexpr std::uint8_t cmd_write_unprotect_no_stretch = 0x74;
constexpr std::uint8_t cmd_readout_protect = 0x82;
constexpr std::uint8_t cmd_readout_protect_no_stretch = 0x83;
constexpr std::uint8_t cmd_readout_unprotect = 0x92;
constexpr std::uint8_t cmd_readout_unprotect_no_stretch = 0x93;
constexpr std::uint8_t cmd_get_checksum = 0xA1;

// Special page counts of EXTENDED ERASE.
constexpr std::uint16_t erase_mass = 0xFFFF;
// From 0xFFF0 up the count field is a code and no page list follows. The codes 0xFFF0 to 0xFFFC
// are refused.
constexpr std::uint16_t erase_bank1 = 0xFFFE;
constexpr std::uint16_t erase_bank2 = 0xFFFD;
constexpr std::uint16_t erase_reserved_first = 0xFFF0;

// Causes of a restart, as reported.
constexpr const char* cause_reset_line = "reset_line";
constexpr const char* cause_option_bytes = "option_bytes";
constexpr const char* cause_write_protect = "write_protect";
constexpr const char* cause_write_unprotect = "write_unprotect";
constexpr const char* cause_readout_protect = "readout_protect";
constexpr const char* cause_readout_unprotect = "readout_unprotect";

constexpr int min_baudrate = 1200;
// Allowed deviation from the rate of the sync byte, as a fraction: after a sync at 115200 baud,
// later bytes may differ by up to 3456 baud.
constexpr double baudrate_tolerance = 0.03;

// Used when the scenario gives no "commands". ERASE 0x43, GET CHECKSUM 0xA1 and the no_stretch
// codes are absent, so they are refused unless a scenario lists them. GET returns the codes in
// this order.
const std::vector<std::uint8_t> default_commands{0x00, 0x01, 0x02, 0x11, 0x21, 0x31, 0x44, 0x63, 0x73, 0x82, 0x92};

std::uint8_t xor_of(std::span<const std::uint8_t> bytes) {
  return std::accumulate(bytes.begin(), bytes.end(), std::uint8_t{0},
                         [](std::uint8_t a, std::uint8_t b) { return static_cast<std::uint8_t>(a ^ b); });
}

// Reads just the first four bytes, so a five-byte frame can be passed with its checksum still
// attached. The first byte is widened to unsigned before the shift, since a value of 0x80 or more
// would reach the sign bit of an int.
std::uint32_t big_endian(std::span<const std::uint8_t> bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (bytes[1] << 16) | (bytes[2] << 8) | bytes[3];
}

// An address or length frame: four bytes, most significant first, and their XOR.
bool frame_valid(std::span<const std::uint8_t> frame) { return xor_of(frame.first(4)) == frame[4]; }

// The CRC unit of the STM32: polynomial 0x04C11DB7, initial value 0xFFFFFFFF, 32-bit little-endian
// words shifted most significant bit first, no reflection, no final XOR.
std::uint32_t stm32_crc(const std::vector<std::uint8_t>& data) {
  std::uint32_t crc = 0xFFFFFFFF;
  // One to three bytes left over at the end would not enter the CRC; checksum() therefore accepts
  // only lengths divisible by four.
  for (std::size_t i = 0; i + 4 <= data.size(); i += 4) {
    crc ^= data[i] | (data[i + 1] << 8) | (data[i + 2] << 16) | (std::uint32_t{data[i + 3]} << 24);
    // The whole word is already XORed in, so 32 shifts consume it, each applying the polynomial
    // when the bit leaving at the top is 1.
    for (int bit = 0; bit < 32; ++bit) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

// Throws for an unknown id, which stops the construction of the model, because the memory layout
// depends on the part.
const Stm32Part& part_from(const nlohmann::json& params) {
  const int id = scenario_number_or(params, "product_id", 0x410);
  const Stm32Part* part = find_stm32_part(static_cast<std::uint16_t>(id));
  if (!part) throw std::invalid_argument(fmt::format("stm32: unknown \"product_id\" 0x{:03x}", id));
  return *part;
}

}  // namespace

Stm32Bootloader::Stm32Bootloader(const nlohmann::json& params)
    : m_memory(part_from(params)),
      m_version(static_cast<std::uint8_t>(scenario_number_or(params, "bootloader_version", 0x31))),
      m_commands(default_commands),
      m_busy_bytes(scenario_number_or(params, "busy_bytes", 0)),
      m_write_time(std::chrono::milliseconds(scenario_number_or(params, "write_ms", 2))),
      m_erase_page_time(std::chrono::milliseconds(scenario_number_or(params, "erase_page_ms", 20))),
      m_mass_erase_time(std::chrono::milliseconds(scenario_number_or(params, "mass_erase_ms", 100))),
      m_max_baudrate(scenario_number_or(params, "max_baudrate", 115200)),
      m_readout_protected(params.contains("readout_protected") && params.at("readout_protected").get<bool>()) {
  if (params.contains("commands")) {
    // A configured list replaces the default one instead of adding to it; an empty list makes the
    // bootloader refuse all commands.
    m_commands.clear();
    for (const auto& code : params.at("commands")) m_commands.push_back(static_cast<std::uint8_t>(scenario_number(code, "commands")));
  }
  // A missing key takes the fallback, while a misspelt name throws, so a wiring mistake in a
  // scenario does not pass as the default.
  const auto line = [&](const char* key, Line fallback) {
    if (!params.contains(key)) return fallback;
    const std::string name = params.at(key).get<std::string>();
    if (name == "dtr") return Line::dtr;
    if (name == "rts") return Line::rts;
    if (name == "none") return Line::none;
    throw std::invalid_argument(fmt::format("stm32: \"{}\" must be \"dtr\", \"rts\" or \"none\"", key));
  };
  m_reset_line = line("reset_line", Line::dtr);
  m_boot0_line = line("boot0_line", Line::rts);
  // When the key is missing this is false: asserting the line pulls BOOT0 low, and releasing it
  // makes BOOT0 high.
  m_boot0_high_when_asserted = params.contains("boot0_high_when_asserted") && params.at("boot0_high_when_asserted").get<bool>();
}

// The frame format must be eight data bits, even parity and one stop bit. Before the sync, any
// rate within the supported range will do; afterwards the host has to stay near the rate it
// synchronised with.
bool Stm32Bootloader::line_ok(const LineSettings& line) const {
  if (line.data_bits != 8 || line.parity != 'E' || line.stop_bits != 1) return false;
  if (m_state != State::command) return line.baudrate >= min_baudrate && line.baudrate <= m_max_baudrate;
  return std::abs(line.baudrate - m_sync_baudrate) <= baudrate_tolerance * m_sync_baudrate;
}

void Stm32Bootloader::uart_byte(std::uint8_t byte, const LineSettings& host_line, Clock::time_point at, UartOutput& out) {
  switch (m_state) {
    case State::held_in_reset:
      return;
    case State::application:
      ++m_application_bytes;
      return;
    case State::awaiting_sync:
      // A wrong byte or unsuitable line settings get no answer at all, not even a NACK, and the
      // bootloader keeps waiting for the sync.
      if (byte == sync_byte && line_ok(host_line)) {
        m_sync_baudrate = host_line.baudrate;
        m_state = State::command;
        m_phase = Phase::code;
        m_frame.clear();
        ack(at, out);
      }
      return;
    case State::command:
      // A byte sent with the wrong line settings is stored inverted, not dropped, so the frame
      // still fills up but carries a garbled value.
      m_frame.push_back(line_ok(host_line) ? byte : static_cast<std::uint8_t>(~byte));
      // The length is asked for again after each byte, because in the variable frames the first
      // one or two bytes determine it.
      if (m_frame.size() >= frame_length()) {
        frame_received(at, out);
      }
      return;
  }
}

// Gives the bytes needed as far as the part already received can tell. The answer may grow once
// the count has arrived, so it is valid only for the current content of m_frame.
std::size_t Stm32Bootloader::frame_length() const {
  const std::size_t have = m_frame.size();
  switch (m_phase) {
    case Phase::code: case Phase::read_length:
      return 2;
    case Phase::read_address: case Phase::go_address: case Phase::write_address:
    case Phase::checksum_address: case Phase::checksum_length:
      return 5;
    // A count byte of 3 means four data bytes, so the frame has 1 + 4 + 1 = 6 bytes. The largest,
    // with count 0xFF, has 258.
    case Phase::write_data: case Phase::protect_list:
      // Count N, N + 1 bytes, checksum.
      return have < 1 ? 1 : std::size_t{m_frame[0]} + 3;
    // As 0xFF is taken by the global erase, the largest list has count 0xFE and names 255 pages.
    case Phase::erase:
      // 0xFF 0x00 for a global erase, else count N, N + 1 page numbers, checksum.
      return have < 1 ? 1 : (m_frame[0] == 0xFF ? 2 : std::size_t{m_frame[0]} + 3);
    case Phase::extended_erase: {
      // Both count bytes are needed first. Count 1 means two pages of two bytes each, 2 + 4 + 1 =
      // 7 bytes in total; a special code is followed by its checksum alone.
      if (have < 2) return 2;
      const std::size_t count = (m_frame[0] << 8) | m_frame[1];
      return count >= erase_reserved_first ? 3 : 2 + 2 * (count + 1) + 1;
    }
  }
  return 1;
}

void Stm32Bootloader::frame_received(Clock::time_point at, UartOutput& out) {
  // The frame is moved into a local, so the handlers can read it while m_frame is already empty,
  // even when one of them ends in a reset.
  const std::vector<std::uint8_t> frame = std::move(m_frame);
  m_frame.clear();
  const Phase phase = m_phase;
  m_phase = Phase::code;  // after any refusal the bootloader waits for a new command
  switch (phase) {
    case Phase::code:
      // A command code is followed by its complement: 0x11 must come with 0xEE, whose XOR is 0xFF.
      if ((frame[0] ^ frame[1]) != 0xFF) return nack(at, out);
      return command(frame[0], at, out);
    case Phase::read_address:
      // The length is still unknown, so only the first byte of the range is checked here. The
      // length frame checks the whole range.
      if (!frame_valid(frame) || !m_memory.readable(big_endian(frame), 1)) return nack(at, out);
      m_address = big_endian(frame);
      m_phase = Phase::read_length;
      return ack(at, out);
    case Phase::read_length: {
      // The byte holds the length minus one, so 0x00 reads one byte and 0xFF reads 256.
      const std::size_t length = std::size_t{frame[0]} + 1;
      if ((frame[0] ^ frame[1]) != 0xFF || !m_memory.readable(m_address, length)) return nack(at, out);
      ack(at, out);
      const auto data = m_memory.read(m_address, length);
      out.send(data, at);
      return;
    }
    case Phase::go_address: {
      const std::uint32_t address = big_endian(frame);
      if (!frame_valid(frame) || !m_memory.executable(address)) return nack(at, out);
      ack(at, out);
      // The application's vector table: initial stack pointer, then the reset handler.
      m_go.push_back({{"address", address}, {"stack_pointer", m_memory.read_word(address)},
                      {"entry", m_memory.read_word(address + 4)}});
      // From here on received bytes are merely counted, until a reset through the modem lines
      // brings the bootloader back.
      m_state = State::application;
      return;
    }
    case Phase::write_address: {
      const std::uint32_t address = big_endian(frame);
      if (!frame_valid(frame) || address % 4 != 0 || !m_memory.writable(address, 1)) return nack(at, out);
      m_address = address;
      m_phase = Phase::write_data;
      return ack(at, out);
    }
    case Phase::checksum_address: {
      const std::uint32_t address = big_endian(frame);
      if (!frame_valid(frame) || address % 4 != 0 || !m_memory.readable(address, 1)) return nack(at, out);
      m_address = address;
      m_phase = Phase::checksum_length;
      return ack(at, out);
    }
    default:
      break;
  }
  // These frames have their own handlers. The phase is already back at waiting for a code, so a
  // handler needs no clean-up when it refuses.
  switch (phase) {
    case Phase::write_data: write_data(frame, at, out); break;
    case Phase::erase: erase(frame, at, out); break;
    case Phase::extended_erase: extended_erase(frame, at, out); break;
    case Phase::protect_list: write_protect(frame, at, out); break;
    case Phase::checksum_length: checksum(frame, at, out); break;
    default: break;
  }
}

void Stm32Bootloader::command(std::uint8_t code, Clock::time_point at, UartOutput& out) {
  // A code that is not listed is refused before it is counted. One refused because of readout
  // protection does appear in the counts.
  if (std::find(m_commands.begin(), m_commands.end(), code) == m_commands.end()) return nack(at, out);
  ++m_command_counts[code];
  const bool allowed_when_protected = code == cmd_get || code == cmd_get_version || code == cmd_get_id ||
                                      code == cmd_readout_unprotect || code == cmd_readout_unprotect_no_stretch;
  if (m_readout_protected && !allowed_when_protected) return nack(at, out);
  switch (code) {
    case cmd_get: {
      // The length byte is one less than the version and codes together, which equals the number
      // of codes. With the eleven default commands it is 11 and the reply has 15 bytes.
      std::vector<std::uint8_t> reply{ack_byte, static_cast<std::uint8_t>(m_commands.size()), m_version};
      reply.insert(reply.end(), m_commands.begin(), m_commands.end());
      reply.push_back(ack_byte);
      out.send(reply, at);
      return;
    }
    case cmd_get_version:
      out.send(std::vector<std::uint8_t>{ack_byte, m_version, 0x00, 0x00, ack_byte}, at);
      return;
    case cmd_get_id: {
      const std::uint16_t id = m_memory.part().id;
      // The 0x01 is again a length minus one, for the two bytes of the id. Product 0x410 is sent
      // as 0x04 0x10.
      out.send(std::vector<std::uint8_t>{ack_byte, 0x01, static_cast<std::uint8_t>(id >> 8),
                                         static_cast<std::uint8_t>(id & 0xFF), ack_byte}, at);
      return;
    }
    // The commands that expect more input set their phase here and share the ACK at the end of the
    // function. Those that finish without more input return on their own.
    case cmd_read: m_phase = Phase::read_address; break;
    case cmd_go: m_phase = Phase::go_address; break;
    case cmd_write: case cmd_write_no_stretch: m_phase = Phase::write_address; break;
    case cmd_erase: m_phase = Phase::erase; break;
    case cmd_extended_erase: case cmd_extended_erase_no_stretch: m_phase = Phase::extended_erase; break;
    case cmd_write_protect: case cmd_write_protect_no_stretch: m_phase = Phase::protect_list; break;
    case cmd_get_checksum: m_phase = Phase::checksum_address; break;
    case cmd_write_unprotect: case cmd_write_unprotect_no_stretch:
      // The host sees two answers: this one for the command, and a second from finish() when the
      // work is done. The reset is dated to the same moment as the second.
      ack(at, out);
      m_memory.unprotect_all();
      finish(true, at, m_erase_page_time, out);
      return system_reset(at + m_erase_page_time, cause_write_unprotect);
    case cmd_readout_protect: case cmd_readout_protect_no_stretch:
      ack(at, out);
      m_readout_protected = true;
      finish(true, at, m_erase_page_time, out);
      return system_reset(at + m_erase_page_time, cause_readout_protect);
    case cmd_readout_unprotect: case cmd_readout_unprotect_no_stretch:
      // Leaving readout protection erases the whole flash first.
      ack(at, out);
      m_memory.mass_erase();
      m_memory.unprotect_all();
      m_readout_protected = false;
      finish(true, at, m_mass_erase_time, out);
      return system_reset(at + m_mass_erase_time, cause_readout_unprotect);
    default:
      // A code the configured set lists but this bootloader does not implement.
      return nack(at, out);
  }
  ack(at, out);
}

void Stm32Bootloader::write_data(std::span<const std::uint8_t> frame, Clock::time_point at, UartOutput& out) {
  const std::size_t length = std::size_t{frame[0]} + 1;
  // The checksum covers the count byte as well as the data: for 0x03 0xAA 0xBB 0xCC 0xDD it is
  // 0x03. The address frame tested one byte only, so the full length is tested here.
  if (xor_of(frame.first(length + 1)) != frame[length + 1] || !m_memory.writable(m_address, length)) {
    return nack(at, out);
  }
  const std::vector<std::uint8_t> data(frame.begin() + 1, frame.begin() + 1 + static_cast<std::ptrdiff_t>(length));
  const Stm32Area area = m_memory.area_of(m_address, length);
  const bool ok = m_memory.write(m_address, data) == Stm32Memory::WriteResult::written;
  // RAM needs no programming time, so the answer goes out at once and without busy bytes.
  if (area == Stm32Area::ram) return ok ? ack(at, out) : nack(at, out);
  // A failed write is also answered after the write time, not immediately.
  finish(ok, at, m_write_time, out);
  // New option bytes take effect through a reset.
  if (ok && area == Stm32Area::options) system_reset(at + m_write_time, cause_option_bytes);
}

void Stm32Bootloader::erase(std::span<const std::uint8_t> frame, Clock::time_point at, UartOutput& out) {
  // The global form has no XOR checksum; its second byte must be 0x00, the complement of 0xFF.
  if (frame[0] == 0xFF) {
    if (frame[1] != 0x00 || !m_memory.part().has_mass_erase) return nack(at, out);
    m_memory.mass_erase();
    return finish(true, at, m_mass_erase_time, out);
  }
  const std::size_t count = std::size_t{frame[0]} + 1;
  if (xor_of(frame.first(count + 1)) != frame[count + 1]) return nack(at, out);
  bool ok = true;
  // Stops at the first page that cannot be erased. Pages before it stay erased although the host
  // gets a NACK, and the time charged still covers the full list: three pages at 20 ms take 60 ms.
  for (std::size_t i = 0; i < count && ok; ++i) ok = m_memory.erase_page(frame[1 + i]);
  finish(ok, at, m_erase_page_time * static_cast<int>(count), out);
}

void Stm32Bootloader::extended_erase(std::span<const std::uint8_t> frame, Clock::time_point at, UartOutput& out) {
  const std::uint16_t count = static_cast<std::uint16_t>((frame[0] << 8) | frame[1]);
  // The checksum covers all bytes before it. For mass erase, 0xFF 0xFF, it is 0x00; for bank 1,
  // 0xFF 0xFE, it is 0x01.
  if (xor_of(frame.first(frame.size() - 1)) != frame.back()) return nack(at, out);
  if (count >= erase_reserved_first) {
    const std::size_t pages = m_memory.pages().size();
    // Parts whose flash is two banks of equal size (the 2 MiB parts with the repeated page list).
    const bool dual_bank = m_memory.part().page_sizes.size() > 6;
    switch (count) {
      case erase_mass:
        if (!m_memory.part().has_mass_erase) return nack(at, out);
        m_memory.mass_erase();
        return finish(true, at, m_mass_erase_time, out);
      case erase_bank1:
      case erase_bank2: {
        if (!dual_bank) return nack(at, out);
        const std::uint32_t half = stm32_flash_start + (m_memory.part().flash_end - stm32_flash_start) / 2;
        // Finds the index of the first page in the upper half of the flash. Bank 1 is the pages
        // before it and bank 2 the rest, which relies on the page list being in address order.
        const auto split = static_cast<std::size_t>(std::find_if(m_memory.pages().begin(), m_memory.pages().end(),
                                                                 [&](const auto& p) { return p.address >= half; }) -
                                                    m_memory.pages().begin());
        const bool ok = count == erase_bank1 ? m_memory.erase_pages(0, split) : m_memory.erase_pages(split, pages - split);
        // A bank takes half the mass erase time, so 50 ms with the default of 100 ms.
        return finish(ok, at, m_mass_erase_time / 2, out);
      }
      default:
        return nack(at, out);  // reserved codes
    }
  }
  const std::size_t pages = std::size_t{count} + 1;
  bool ok = true;
  // Page numbers are two bytes each, most significant first, starting after the count: page i
  // stands at offsets 2 + 2i and 3 + 2i. A failing page ends the loop, as in erase().
  for (std::size_t i = 0; i < pages && ok; ++i) ok = m_memory.erase_page((frame[2 + 2 * i] << 8) | frame[3 + 2 * i]);
  finish(ok, at, m_erase_page_time * static_cast<int>(pages), out);
}

void Stm32Bootloader::write_protect(std::span<const std::uint8_t> frame, Clock::time_point at, UartOutput& out) {
  const std::size_t count = std::size_t{frame[0]} + 1;
  if (xor_of(frame.first(count + 1)) != frame[count + 1]) return nack(at, out);
  // All sector numbers are checked before any sector is protected, so a refused frame leaves the
  // protection as it was.
  for (std::size_t i = 0; i < count; ++i) {
    if (frame[1 + i] >= m_memory.sector_count()) return nack(at, out);
  }
  for (std::size_t i = 0; i < count; ++i) m_memory.protect_sector(frame[1 + i]);
  finish(true, at, m_erase_page_time, out);
  system_reset(at + m_erase_page_time, cause_write_protect);
}

void Stm32Bootloader::checksum(std::span<const std::uint8_t> frame, Clock::time_point at, UartOutput& out) {
  const std::uint32_t length = big_endian(frame);
  // A zero length is refused explicitly, since it would pass the test for whole words.
  if (!frame_valid(frame) || length == 0 || length % 4 != 0 || !m_memory.readable(m_address, length)) {
    return nack(at, out);
  }
  ack(at, out);
  const std::uint32_t crc = stm32_crc(m_memory.read(m_address, length));
  const std::vector<std::uint8_t> value{static_cast<std::uint8_t>(crc >> 24), static_cast<std::uint8_t>(crc >> 16),
                                        static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)};
  // The first ACK accepted the length; this second one opens the result, followed by the CRC, most
  // significant byte first, and the XOR of its four bytes.
  std::vector<std::uint8_t> reply{ack_byte};
  reply.insert(reply.end(), value.begin(), value.end());
  reply.push_back(xor_of(value));
  out.send(reply, at);
}

void Stm32Bootloader::ack(Clock::time_point at, UartOutput& out) {
  const std::uint8_t byte = ack_byte;
  out.send(std::span(&byte, 1), at);
}

// All refusals go through here, which keeps m_nacks in step with the NACK bytes sent.
void Stm32Bootloader::nack(Clock::time_point at, UartOutput& out) {
  ++m_nacks;
  const std::uint8_t byte = nack_byte;
  out.send(std::span(&byte, 1), at);
}

// Spreads the busy bytes evenly from the start of the operation and sends the result at its end.
// With three busy bytes and 100 ms they go out at 0, 25 and 50 ms and the answer at 100 ms. With
// none, only the final answer is sent.
void Stm32Bootloader::finish(bool ok, Clock::time_point at, Clock::duration takes, UartOutput& out) {
  for (int i = 0; i < m_busy_bytes; ++i) {
    const std::uint8_t byte = busy_byte;
    out.send(std::span(&byte, 1), at + takes * i / (m_busy_bytes + 1));
  }
  ok ? ack(at + takes, out) : nack(at + takes, out);
}

bool Stm32Bootloader::boot0() const {
  // Without a line to drive it BOOT0 counts as high, so each reset leads into the bootloader.
  if (m_boot0_line == Line::none) return true;
  const bool asserted = m_boot0_line == Line::dtr ? m_dtr : m_rts;
  return asserted == m_boot0_high_when_asserted;
}

// The state changes during this call; the time passed in, possibly later than the command that
// caused the reset, only dates the report entry. The stored baud rate is dropped, so the host must
// synchronise again. Memory contents and protection are left alone.
void Stm32Bootloader::system_reset(Clock::time_point at, const char* cause) {
  m_state = boot0() ? State::awaiting_sync : State::application;
  m_phase = Phase::code;
  m_frame.clear();
  m_sync_baudrate = 0;
  m_resets.push_back({{"at_ms", ms_since_start(at)}, {"cause", cause}, {"boot0", boot0()}});
}

void Stm32Bootloader::modem_lines(bool dtr, bool rts, Clock::time_point at) {
  m_modem_history.push_back({{"at_ms", ms_since_start(at)}, {"dtr", dtr}, {"rts", rts}});
  // Both levels are stored before the reset line is examined, because system_reset reads BOOT0
  // from them.
  m_dtr = dtr;
  m_rts = rts;
  if (m_reset_line == Line::none) return;
  const bool reset = m_reset_line == Line::dtr ? dtr : rts;
  // Asserting the line only holds the device. The restart happens on release, so the level of
  // BOOT0 at that moment decides what runs, and a repeated call with the same level changes
  // nothing.
  if (reset && m_state != State::held_in_reset) {
    m_state = State::held_in_reset;
    m_frame.clear();
  } else if (!reset && m_state == State::held_in_reset) {
    system_reset(at, cause_reset_line);
  }
}

double Stm32Bootloader::ms_since_start(Clock::time_point at) const {
  return std::chrono::duration<double, std::milli>(at - m_created).count();
}

nlohmann::json Stm32Bootloader::report() const {
  // Indexed by the numeric value of the state, so the order must match that of the State
  // enumeration.
  static constexpr const char* state_names[] = {"awaiting_sync", "command", "application", "held_in_reset"};
  const auto range = [&](const auto& written) {
    nlohmann::json area;
    // A range that was never written is reported as null with an empty image, which differs from a
    // written range that happens to be blank.
    area["written_range"] = written ? nlohmann::json{{"start", written->first}, {"end", written->second}} : nlohmann::json();
    area["image_hex"] = written ? m_memory.hex(written->first, written->second) : "";
    return area;
  };
  nlohmann::json flash = range(m_memory.flash_written());
  nlohmann::json pages = nlohmann::json::array();
  std::size_t erases = 0;
  std::size_t writes = 0;
  for (std::size_t i = 0; i < m_memory.pages().size(); ++i) {
    erases += m_memory.erase_count(i);
    writes += m_memory.write_count(i);
    // Pages that were neither erased nor written are left out of the list to keep the report
    // short; they add nothing to the totals.
    if (m_memory.erase_count(i) == 0 && m_memory.write_count(i) == 0) continue;
    pages.push_back({{"page", i}, {"address", m_memory.pages()[i].address}, {"erases", m_memory.erase_count(i)},
                     {"writes", m_memory.write_count(i)}});
  }
  flash["pages"] = pages;
  flash["page_erases"] = erases;
  flash["writes"] = writes;
  flash["mass_erases"] = m_memory.mass_erases();

  nlohmann::json commands = nlohmann::json::object();
  for (const auto& [code, count] : m_command_counts) commands[fmt::format("0x{:02x}", code)] = count;

  nlohmann::json out;
  out["product_id"] = fmt::format("0x{:03x}", m_memory.part().id);
  out["state"] = state_names[static_cast<int>(m_state)];
  out["flash"] = flash;
  out["ram"] = range(m_memory.ram_written());
  out["go"] = m_go;
  out["resets"] = m_resets;
  out["modem_lines"] = m_modem_history;
  out["readout_protected"] = m_readout_protected;
  out["write_protected_sectors"] = m_memory.protected_sectors();
  out["commands"] = commands;
  out["nacks"] = m_nacks;
  out["bytes_to_application"] = m_application_bytes;
  return out;
}

// The caller owns the model. Invalid parameters surface here as exceptions from the constructor.
std::unique_ptr<DeviceModel> make_stm32_bootloader(const nlohmann::json& params) {
  return std::make_unique<Stm32Bootloader>(params);
}

}  // namespace sim
