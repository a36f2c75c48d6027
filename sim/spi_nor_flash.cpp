/*
 * Simulates a serial NOR flash one clock edge at a time. Rising edges shift input bits into bytes,
 * the bytes move a phase from opcode through address or dummy to data, and falling edges put
 * output bits on the wire. Commands that alter the memory or the status flags act at deselection,
 * using the opcode, address and page latch gathered since selection. Time comes from the caller
 * with each event: a program or erase changes the memory at once and leaves a deadline, which
 * later events compare with their own time.
 */
#include "sim/spi_nor_flash.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "sim/scenario.hpp"

namespace sim {

namespace {

constexpr std::uint8_t op_write_enable = 0x06;
constexpr std::uint8_t op_write_disable = 0x04;
constexpr std::uint8_t op_read_status = 0x05;
constexpr std::uint8_t op_read_id = 0x9F;
constexpr std::uint8_t op_page_program = 0x02;
constexpr std::uint8_t op_sector_erase = 0xD8;
constexpr std::uint8_t op_chip_erase = 0xC7;
constexpr std::uint8_t op_chip_erase_alt = 0x60;
constexpr std::uint8_t op_read = 0x03;
constexpr std::uint8_t op_fast_read = 0x0B;
constexpr std::uint8_t op_power_down = 0xB9;
constexpr std::uint8_t op_release = 0xAB;

// Bits of the READ STATUS answer. During a program or erase both are set, 0x03, because the
// write-enable latch falls only at completion.
constexpr std::uint8_t status_busy = 0x01;
constexpr std::uint8_t status_write_enabled = 0x02;

// Reasons for which the flash did nothing, as counted in the report.
constexpr const char* refused_without_write_enable = "without_write_enable";
constexpr const char* refused_while_busy = "while_busy";
constexpr const char* refused_while_powered_down = "while_powered_down";
constexpr const char* refused_not_byte_aligned = "not_byte_aligned";
constexpr const char* refused_wrong_length = "wrong_length";
constexpr const char* refused_unknown_opcode = "unknown_opcode";

std::array<std::uint8_t, 3> parse_jedec_id(const nlohmann::json& value) {
  std::array<std::uint8_t, 3> id{};
  if (value.is_array() && value.size() == 3) {
    for (std::size_t i = 0; i < 3; ++i) id[i] = static_cast<std::uint8_t>(scenario_number(value[i], "jedec_id"));
    return id;
  }
  // Anything that is not a string, an array of the wrong length included, becomes an empty text
  // and so ends in the exception below.
  const std::string text = value.is_string() ? value.get<std::string>() : "";
  // The digits are checked first because std::stoi would accept a sign or blank and stop silently
  // at a bad digit, reading "1G" as 1.
  if (text.size() != 6 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    throw std::invalid_argument("spi-flash: \"jedec_id\" must be three bytes or six hex digits");
  }
  for (std::size_t i = 0; i < 3; ++i) id[i] = static_cast<std::uint8_t>(std::stoi(text.substr(2 * i, 2), nullptr, 16));
  return id;
}

}  // namespace

SpiNorConfig spi_nor_config_from(const nlohmann::json& params) {
  SpiNorConfig config;
  if (params.contains("jedec_id")) config.jedec_id = parse_jedec_id(params.at("jedec_id"));
  // Capacity 0x15 gives 1 << 21, or 2 MiB. A byte outside 0x10 to 0x18 keeps the default size of
  // the configuration, and an explicit "size_bytes" overrides both.
  const int capacity = config.jedec_id[2];
  // The capacity byte of the common parts is the base-2 logarithm of the size in bytes; 24-bit
  // addresses reach 16 MiB at most.
  const std::size_t by_id = (capacity >= 0x10 && capacity <= 0x18) ? (std::size_t{1} << capacity) : config.size;
  const int size = scenario_number_or(params, "size_bytes", static_cast<int>(by_id));
  // The cast keeps the comparison signed, so negative sizes are refused, and the lower bound
  // catches zero, which the remainder test would pass. Whole sectors guarantee that a sector erase
  // cannot run past the end of the memory.
  if (size < static_cast<int>(SpiNorFlash::sector_size) || size > (1 << 24) || size % SpiNorFlash::sector_size != 0) {
    throw std::invalid_argument("spi-flash: \"size_bytes\" must be a multiple of 64 KiB up to 16 MiB");
  }
  config.size = static_cast<std::size_t>(size);
  config.electronic_signature = static_cast<std::uint8_t>(scenario_number_or(params, "signature", config.electronic_signature));
  config.page_program_time = std::chrono::microseconds(scenario_number_or(params, "page_program_us", 700));
  config.sector_erase_time = std::chrono::milliseconds(scenario_number_or(params, "sector_erase_ms", 150));
  config.chip_erase_time = std::chrono::milliseconds(scenario_number_or(params, "chip_erase_ms", 5000));
  config.fill = static_cast<std::uint8_t>(scenario_number_or(params, "fill", 0xFF));
  if (params.contains("weak_cells")) {
    for (const auto& cell : params.at("weak_cells")) {
      // Needs the final size for its bounds check, so the weak cells are read after it. A repeated
      // address keeps its last mask.
      const auto address = scenario_number(cell.at("address"), "weak_cells address");
      if (address < 0 || address >= size) throw std::invalid_argument("spi-flash: a weak cell lies outside the flash");
      config.weak_cells[static_cast<std::uint32_t>(address)] = static_cast<std::uint8_t>(scenario_number(cell.at("xor"), "weak_cells xor"));
    }
  }
  return config;
}

SpiNorFlash::SpiNorFlash(const SpiNorConfig& config) : m_config(config), m_memory(config.size, config.fill) {}

// A repeated level is ignored, so it cannot restart a running transaction. Selection clears the
// transaction fields but leaves the write-enable latch, power state and busy deadline, which
// outlive it.
void SpiNorFlash::select(bool selected, Clock::time_point at) {
  if (selected == m_selected) return;
  m_selected = selected;
  if (selected) {
    m_bit_count = 0;
    m_in_shift = 0;
    m_bytes_in = 0;
    m_phase = Phase::Opcode;
    m_address = 0;
    m_address_bytes = 0;
    m_out_driven = false;
    m_output_index = 0;
    m_page_latch.clear();
    m_miso.reset();
    return;
  }
  m_miso.reset();
  // Without a whole byte, m_opcode still holds the previous command, which must not run again. An
  // ignored command was already counted as refused when its opcode arrived.
  if (m_bytes_in == 0 || m_phase == Phase::Ignore) return;
  if (m_bit_count != 0) {
    // Program, erase and the status-changing commands are dropped unless chip select rises on a
    // byte boundary; reads simply end.
    switch (m_opcode) {
      case op_page_program: case op_sector_erase: case op_chip_erase: case op_chip_erase_alt:
      case op_write_enable: case op_write_disable: case op_power_down: case op_release:
        ++m_refused[refused_not_byte_aligned];
        break;
      default:
        break;
    }
    return;
  }
  finish_command(at);
}

void SpiNorFlash::clock_rising(bool mosi, Clock::time_point at) {
  if (!m_selected) return;
  m_in_shift = static_cast<std::uint8_t>((m_in_shift << 1) | (mosi ? 1 : 0));
  if (++m_bit_count == 8) {
    m_bit_count = 0;
    const std::uint8_t byte = m_in_shift;
    m_in_shift = 0;
    byte_received(byte, at);
  }
}

// Nothing is driven before the opcode is complete, which also skips the leading falling edge of
// mode 3. The edge after the eighth rising one finds m_bit_count at 0, fetches a byte and shows
// bit 7; the next finds 1 and shows bit 6.
void SpiNorFlash::clock_falling(Clock::time_point at) {
  if (!m_selected || m_bytes_in == 0) return;
  if (m_bit_count == 0) m_out_byte = next_output_byte(at);
  if (m_out_driven) {
    m_miso = ((m_out_byte >> (7 - m_bit_count)) & 1) != 0;
  } else {
    m_miso.reset();
  }
}

void SpiNorFlash::byte_received(std::uint8_t byte, Clock::time_point at) {
  const bool first = m_bytes_in == 0;
  // The count includes the opcode. The length checks in finish_command and the data index of PAGE
  // PROGRAM rely on that.
  ++m_bytes_in;
  if (first) {
    opcode_received(byte, at);
    return;
  }
  switch (m_phase) {
    case Phase::Address:
      m_address = (m_address << 8) | byte;
      if (++m_address_bytes == 3) {
        // Wrapping keeps later array accesses in range: on a 2 MiB flash, address 0x200010 becomes
        // 0x000010.
        m_address = wrap(m_address);
        m_phase = m_opcode == op_fast_read ? Phase::Dummy : Phase::Data;
      }
      break;
    case Phase::Dummy:
      // FAST READ has one dummy byte after its address, RELEASE three before the signature.
      if (m_opcode != op_release || m_bytes_in == 4) m_phase = Phase::Data;
      break;
    case Phase::Data:
      if (m_opcode == op_page_program) {
        // The address counter wraps inside the page: bytes past its end overwrite the start.
        const std::size_t index = m_bytes_in - 5;
        // The first data byte is the fifth of the transaction, index 0. Starting at 0x0012FE, the
        // bytes land at offsets 0xFE, 0xFF and then 0x00. With more than 256 bytes, the last one
        // sent for an offset wins.
        m_page_latch[static_cast<std::uint8_t>((m_address + index) % page_size)] = byte;
      }
      break;
    case Phase::Opcode:
    case Phase::Ignore:
      break;
  }
}

void SpiNorFlash::opcode_received(std::uint8_t opcode, Clock::time_point at) {
  m_opcode = opcode;
  // An expired deadline has to be settled before a new WRITE ENABLE is obeyed; otherwise a later
  // settle would clear the fresh latch along with the old deadline.
  settle(at);
  if (m_powered_down && opcode != op_release) {
    ++m_refused[refused_while_powered_down];
    m_phase = Phase::Ignore;
    return;
  }
  if (busy(at) && opcode != op_read_status) {
    ++m_refused[refused_while_busy];
    m_phase = Phase::Ignore;
    return;
  }
  switch (opcode) {
    // No address follows these, so the data phase starts at once and an identification or status
    // byte can go out on the next falling edge.
    case op_read_id: case op_read_status: case op_write_enable: case op_write_disable:
    case op_chip_erase: case op_chip_erase_alt: case op_power_down:
      m_phase = Phase::Data;
      break;
    case op_read: case op_fast_read: case op_page_program: case op_sector_erase:
      m_phase = Phase::Address;
      break;
    case op_release:
      m_phase = Phase::Dummy;
      break;
    default:
      ++m_refused[refused_unknown_opcode];
      m_phase = Phase::Ignore;
      break;
  }
}

void SpiNorFlash::finish_command(Clock::time_point at) {
  // Lengths count the opcode: 4 is opcode and address, 5 adds one data byte. Length is tested
  // before the latch, so a command failing both is counted once, as a wrong length.
  const auto needs = [&](std::size_t length, bool exact) {
    if (exact ? m_bytes_in != length : m_bytes_in < length) {
      ++m_refused[refused_wrong_length];
      return false;
    }
    if (!m_write_enabled) {
      ++m_refused[refused_without_write_enable];
      return false;
    }
    return true;
  };
  switch (m_opcode) {
    case op_write_enable:
      if (m_bytes_in == 1) m_write_enabled = true; else ++m_refused[refused_wrong_length];
      break;
    case op_write_disable:
      if (m_bytes_in == 1) m_write_enabled = false; else ++m_refused[refused_wrong_length];
      break;
    case op_power_down:
      if (m_bytes_in == 1) m_powered_down = true; else ++m_refused[refused_wrong_length];
      break;
    case op_release:
      // Waking needs no dummy bytes: the opcode alone is enough, and reading the signature is
      // optional.
      m_powered_down = false;
      break;
    case op_page_program: {
      // At least one data byte is required, so the page latch is not empty when its first and last
      // entries are read below.
      if (!needs(5, false)) break;
      const std::uint32_t page = m_address - m_address % page_size;
      for (const auto& [offset, value] : m_page_latch) {
        // Programming can only clear bits: 0xF0 programmed with 0x3C leaves 0x30. The mask of a
        // weak cell is applied afterwards and may also set a bit.
        m_memory[page + offset] &= value;
        const auto weak = m_config.weak_cells.find(page + offset);
        if (weak != m_config.weak_cells.end()) m_memory[page + offset] ^= weak->second;
      }
      // The latch is ordered by offset, so its ends give the changed span. After a wrap, offsets
      // 0xFE, 0xFF and 0x00 report the whole page.
      const std::uint32_t first = page + m_page_latch.begin()->first;
      const std::uint32_t end = page + m_page_latch.rbegin()->first + 1;
      m_programmed_first = std::min(m_programmed_first.value_or(first), first);
      m_programmed_end = std::max(m_programmed_end, end);
      ++m_page_programs;
      changed(first, end - first);
      start_busy(at, m_config.page_program_time);
      break;
    }
    case op_sector_erase: {
      if (!needs(4, true)) break;
      const std::uint32_t sector = m_address - m_address % sector_size;
      // Erased cells read 0xFF whatever fill the memory started with. The programmed range in the
      // report does not shrink.
      std::fill_n(m_memory.begin() + sector, sector_size, std::uint8_t{0xFF});
      ++m_sector_erases[sector];
      changed(sector, sector_size);
      start_busy(at, m_config.sector_erase_time);
      break;
    }
    case op_chip_erase:
    case op_chip_erase_alt:
      if (!needs(1, true)) break;
      std::fill(m_memory.begin(), m_memory.end(), std::uint8_t{0xFF});
      ++m_chip_erases;
      changed(0, m_memory.size());
      start_busy(at, m_config.chip_erase_time);
      break;
    default:
      break;
  }
}

// Runs once per output byte and decides whether the next eight bits are driven. The index advances
// in the data phase alone, so address and dummy bytes do not shift the answer.
std::uint8_t SpiNorFlash::next_output_byte(Clock::time_point at) {
  m_out_driven = false;
  if (m_phase != Phase::Data) return 0xFF;
  const std::size_t index = m_output_index++;
  switch (m_opcode) {
    case op_read_id:
      if (index >= m_config.jedec_id.size()) return 0xFF;
      m_out_driven = true;
      return m_config.jedec_id[index];
    case op_read_status:
      m_out_driven = true;
      // Evaluated afresh for each byte, so a host can keep the chip selected and watch the busy
      // bit fall.
      return status(at);
    case op_read:
    case op_fast_read:
      m_out_driven = true;
      // A read runs on past the end to address 0: on 2 MiB, 0x1FFFFF is followed by 0x000000.
      return m_memory[wrap(std::uint64_t{m_address} + index)];
    case op_release:
      m_out_driven = true;
      return m_config.electronic_signature;
    default:
      return 0xFF;
  }
}

std::uint8_t SpiNorFlash::status(Clock::time_point at) {
  settle(at);
  return static_cast<std::uint8_t>((busy(at) ? status_busy : 0) | (m_write_enabled ? status_write_enabled : 0));
}

void SpiNorFlash::settle(Clock::time_point at) {
  // The write-enable latch is cleared when a program or erase has completed.
  if (m_busy_until && at >= *m_busy_until) {
    m_busy_until.reset();
    m_write_enabled = false;
  }
}

void SpiNorFlash::start_busy(Clock::time_point at, std::chrono::microseconds duration) {
  m_busy_until = at + duration;
  // A zero duration completes here, so the write-enable latch is already down when the call
  // returns.
  if (duration.count() <= 0) settle(at);
}

void SpiNorFlash::changed(std::uint32_t first, std::size_t length) {
  if (m_on_change) m_on_change(first, length);
}

nlohmann::json SpiNorFlash::report() const {
  nlohmann::json out;
  out["jedec_id"] = fmt::format("{:02X}", fmt::join(m_config.jedec_id, ""));
  out["size"] = m_memory.size();
  const std::uint32_t first = m_programmed_first.value_or(0);
  // With nothing programmed both bounds are 0: the image is empty and the blank test covers the
  // whole memory.
  const std::uint32_t end = m_programmed_first ? m_programmed_end : 0;
  out["programmed_range"] = {{"start", first}, {"end", end}};
  out["image_hex"] = fmt::format("{:02x}", fmt::join(m_memory.begin() + first, m_memory.begin() + end, ""));
  // Blank means 0xFF, so untouched memory with another fill value counts as not blank.
  const auto blank = [](auto from, auto to) { return std::all_of(from, to, [](std::uint8_t b) { return b == 0xFF; }); };
  out["blank_outside_programmed_range"] =
      blank(m_memory.begin(), m_memory.begin() + first) && blank(m_memory.begin() + end, m_memory.end());
  out["page_programs"] = m_page_programs;
  out["chip_erases"] = m_chip_erases;
  nlohmann::json sectors = nlohmann::json::object();
  for (const auto& [address, count] : m_sector_erases) sectors[fmt::format("0x{:06X}", address)] = count;
  out["sector_erases"] = sectors;
  out["refused"] = m_refused;
  out["write_enabled"] = m_write_enabled;
  out["powered_down"] = m_powered_down;
  return out;
}

}  // namespace sim
