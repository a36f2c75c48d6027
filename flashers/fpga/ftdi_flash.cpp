#include "flashers/fpga/ftdi_flash.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>
#include <ftdi.h>

#include "devices/ftdi/ftdi_helpers.hpp"
#include "devices/ftdi/korvex_ftdi_device.hpp"
#include <chrono>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view no_context_text = "Failed to initialise the FTDI library";
constexpr std::string_view not_found_by_index_text = "Can't find FTDI USB device for VID 0x{:04X}, PID 0x{:04X}";
constexpr std::string_view latency_get_failed_text = "Failed to get latency timer: ";
constexpr std::string_view latency_set_failed_text = "Failed to set latency timer: ";
constexpr std::string_view syncbb_failed_text = "Failed set BITMODE_SYNCBB on FTDI USB device: ";
constexpr std::string_view baudrate_failed_text = "Failed set baudrate on FTDI USB device: ";
constexpr std::string_view mpsse_failed_text = "Failed set BITMODE_MPSSE on FTDI USB device: ";
constexpr std::string_view no_mode_text = "No PROG_MODE specified";
constexpr std::string_view set_gpio_failed_format = "set_gpio() error{}).\n";
constexpr std::string_view single_byte_write_failed_text = "failed to write single byte";
constexpr std::string_view single_byte_read_failed_text = "Failed to read single byte";
constexpr std::string_view write_chunk_failed_format = "Write error (chunk, rc={}, expected {})";
constexpr std::string_view read_chunk_failed_format = "Read error (chunk, rc={}, expected {})";
constexpr std::string_view mpsse_write_failed_format = "Write error (chunk, rc={}, expected {}).\n";
constexpr std::string_view busy_too_long_format = "SPI flash did not finish the {} within {:g} s";

// Console messages of the verbose mode and the flash ID line.
constexpr std::string_view flash_id_label = "flash ID:";
constexpr std::string_view flash_id_byte_format = " 0x{:02X}";
constexpr std::string_view write_enable_message = "write enable...\n";
constexpr std::string_view chip_erase_message = "bulk erase...\n";
constexpr std::string_view sector_erase_format = "erase 64kB sector at 0x{:06X}...\n";
constexpr std::string_view program_format = "programming 0x{:06X} +0x{:03X}...\n";
constexpr std::string_view read_format = "read 0x{:06X} +0x{:03X}...\n";
constexpr std::string_view waiting_message = "waiting...";
constexpr std::size_t dump_bytes_per_line = 32;

// Serial NOR flash opcodes (JEDEC).
constexpr std::uint8_t op_release_power_down = 0xAB;
constexpr std::uint8_t op_deep_power_down = 0xB9;
constexpr std::uint8_t op_read_id = 0x9F;
constexpr std::uint8_t op_write_enable = 0x06;
constexpr std::uint8_t op_chip_erase = 0xC7;
constexpr std::uint8_t op_sector_erase = 0xD8;
constexpr std::uint8_t op_page_program = 0x02;
constexpr std::uint8_t op_read = 0x03;
constexpr std::uint8_t op_read_status = 0x05;
constexpr std::uint8_t status_busy = 0x01;
constexpr std::size_t address_bytes = 3;

// MPSSE commands (FTDI AN_108).
constexpr std::uint8_t mpsse_enable_divide_by_5 = 0x8B;
constexpr std::uint8_t mpsse_set_divisor = 0x86;
constexpr std::uint8_t mpsse_set_low_bits = 0x80;
constexpr std::uint8_t mpsse_low_direction = 0x93;  // ADBUS0, 1, 4 and 7 are outputs
constexpr std::uint8_t mpsse_bytes_out = 0x11;      // MSB first, out on the falling edge
constexpr std::uint8_t mpsse_bytes_in_out = 0x31;   // the same, in on the rising edge
constexpr std::size_t mpsse_max_bytes = 65536;
constexpr std::uint8_t mpsse_clock_high = 0x01;
constexpr std::uint8_t mpsse_cs_high = 0x10;
constexpr std::uint8_t mpsse_reset_high = 0x80;

constexpr int settle_ms = 100;
// Pause between two status reads of a busy flash. A status read alone takes a few USB round trips,
// about as long as a page program, so the flash is asked again almost at once.
constexpr int busy_poll_ms = 1;
// A chip that hands back none of the samples it clocked for this long has gone.
constexpr int read_budget_ms = 1000;

std::uint8_t bit(int pin) { return static_cast<std::uint8_t>(1u << pin); }

std::string error_text(ftdi_context* ftdi) { return ftdi_get_error_string(ftdi); }

std::vector<std::uint8_t> with_address(std::uint8_t opcode, std::uint32_t address) {
  return {opcode, static_cast<std::uint8_t>(address >> 16), static_cast<std::uint8_t>(address >> 8),
          static_cast<std::uint8_t>(address)};
}

void dump(const std::uint8_t* data, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    fmt::print("{:02x}{}", data[i], (i + 1) % dump_bytes_per_line == 0 ? '\n' : ' ');
  }
  std::fflush(stdout);
}

}  // namespace

// The open chip: closing restores the latency timer, leaves bit-bang mode, closes the USB device
// and frees the context, as far as opening got, also when the constructor failed half way.
struct FtdiFlash::Device {
  ftdi_context* ftdi = nullptr;
  bool opened = false;
  bool latency_saved = false;
  unsigned char saved_latency = 0;

  Device() = default;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  ~Device() {
    if (ftdi == nullptr) return;
    if (opened) {
      if (latency_saved) ftdi_set_latency_timer(ftdi, saved_latency);
      ftdi_disable_bitbang(ftdi);
      ftdi_usb_close(ftdi);
    }
    ftdi_free(ftdi);
  }
};

FtdiFlash::FtdiFlash(int vid, int pid, int interface, const std::string& location, int flags)
    : FtdiFlash(vid, pid, interface, &location, 0, flags) {}

FtdiFlash::FtdiFlash(int vid, int pid, int interface, int index, int flags)
    : FtdiFlash(vid, pid, interface, nullptr, index, flags) {}

FtdiFlash::FtdiFlash(int vid, int pid, int interface, const std::string* location, int index, int flags)
    : m_flags(flags), m_device(std::make_unique<Device>()) {
  m_device->ftdi = ftdi_new();
  if (m_device->ftdi == nullptr) throw Error(std::string(no_context_text));
  ftdi_context* ftdi = m_device->ftdi;
  ftdi->module_detach_mode = AUTO_DETACH_REATACH_SIO_MODULE;
  // The result is not checked: a number libftdi does not know leaves the interface it had.
  if (interface >= INTERFACE_ANY && interface <= INTERFACE_D) ftdi_set_interface(ftdi, static_cast<ftdi_interface>(interface));
  if (location != nullptr) {
    if (ftdi_open_by_key(ftdi, vid, pid, *location) != 0) {
      throw Error(std::string(KorvexFtdiDevice::not_found_text) + *location);
    }
  } else if (ftdi_usb_open_desc_index(ftdi, vid, pid, nullptr, nullptr, static_cast<unsigned>(std::max(index, 0))) != 0) {
    throw Error(fmt::format(fmt::runtime(not_found_by_index_text), vid, pid));
  }
  m_device->opened = true;
  initialise();
}

FtdiFlash::~FtdiFlash() = default;

void FtdiFlash::initialise() {
  ftdi_context* ftdi = m_device->ftdi;
  if (ftdi_usb_reset(ftdi) < 0) throw Error(std::string(KorvexFtdiDevice::reset_failed_text));
  if (ftdi_tcioflush(ftdi) < 0) throw Error(std::string(KorvexFtdiDevice::purge_failed_text));
  if (ftdi_get_latency_timer(ftdi, &m_device->saved_latency) < 0) {
    throw Error(std::string(latency_get_failed_text) + error_text(ftdi));
  }
  if (ftdi_set_latency_timer(ftdi, 1) < 0) throw Error(std::string(latency_set_failed_text) + error_text(ftdi));
  m_device->latency_saved = true;
  if ((m_flags & mode_bitbang) != 0) {
    if (ftdi_set_bitmode(ftdi, bitbang_direction, BITMODE_SYNCBB) < 0) {
      throw Error(std::string(syncbb_failed_text) + error_text(ftdi));
    }
    if (ftdi_set_baudrate(ftdi, bitbang_rate) < 0) throw Error(std::string(baudrate_failed_text) + error_text(ftdi));
  } else if ((m_flags & mode_mpsse) != 0) {
    if (ftdi_set_bitmode(ftdi, 0xFF, BITMODE_MPSSE) < 0) throw Error(std::string(mpsse_failed_text) + error_text(ftdi));
    const std::uint8_t clock_setup[] = {mpsse_enable_divide_by_5, mpsse_set_divisor, 0x00, 0x00};
    write_all(clock_setup, sizeof clock_setup, mpsse_write_failed_format);
  } else {
    throw Error(std::string(no_mode_text));
  }
  set_gpio(1, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
}

void FtdiFlash::write_all(const std::uint8_t* data, std::size_t length, std::string_view error_format) {
  const int rc = ftdi_write_data(m_device->ftdi, data, static_cast<int>(length));
  if (rc != static_cast<int>(length)) throw Error(fmt::format(fmt::runtime(error_format), rc, length));
}

void FtdiFlash::read_exactly(std::uint8_t* data, std::size_t length, std::string_view error_format) {
  const int rc = ftdi_read_with_budget(m_device->ftdi, data, static_cast<int>(length), read_budget_ms);
  if (rc != static_cast<int>(length)) throw Error(fmt::format(fmt::runtime(error_format), rc, length));
}

void FtdiFlash::set_gpio(int cs, int reset) {
  ftdi_context* ftdi = m_device->ftdi;
  if (mpsse()) {
    const std::uint8_t value = static_cast<std::uint8_t>((reset ? mpsse_reset_high : 0) |
                                                         (cs ? mpsse_cs_high | mpsse_clock_high : mpsse_clock_high));
    const std::uint8_t bytes[] = {mpsse_set_low_bits, value, mpsse_low_direction};
    if (ftdi_write_data(ftdi, bytes, sizeof bytes) != static_cast<int>(sizeof bytes)) {
      throw Error(std::string(single_byte_write_failed_text));
    }
    return;
  }
  const std::uint8_t sample = gpio_sample(cs, reset);
  ftdi_tciflush(ftdi);
  const int rc = ftdi_write_data(ftdi, &sample, 1);
  if (rc != 1) throw Error(fmt::format(fmt::runtime(set_gpio_failed_format), rc));
  std::uint8_t echo = 0;
  read_exactly(&echo, 1, read_chunk_failed_format);
}

std::uint8_t FtdiFlash::gpio_sample(int cs, int reset) {
  return static_cast<std::uint8_t>((reset ? 0 : bit(pin_reset_n)) | (cs ? bit(pin_cs) : 0) | (reset ? bit(pin_reset) : 0));
}

std::vector<std::uint8_t> FtdiFlash::command(const std::vector<std::uint8_t>& out, bool answer) {
  if (!mpsse()) return bitbang_command(out, answer);
  set_gpio(0, 0);
  auto in = mpsse_transfer(out, answer);
  set_gpio(1, 0);
  return in;
}

// The samples of set_gpio (0, 0) and set_gpio (1, 0) frame the transfer's own in one stream: the
// pins see exactly the same sequence, without two USB round trips of one sample each.
std::vector<std::uint8_t> FtdiFlash::bitbang_command(const std::vector<std::uint8_t>& out, bool answer) {
  const std::uint8_t idle = bit(pin_reset_n);
  std::vector<std::uint8_t> samples;
  samples.reserve(out.size() * 16 + 3);
  samples.push_back(gpio_sample(0, 0));
  for (const std::uint8_t byte : out) {
    for (int i = 7; i >= 0; --i) {
      const std::uint8_t data = static_cast<std::uint8_t>(idle | (((byte >> i) & 1) != 0 ? bit(pin_mosi) : 0));
      samples.push_back(data);
      samples.push_back(static_cast<std::uint8_t>(data | bit(pin_sck)));
    }
  }
  samples.push_back(idle);
  samples.push_back(gpio_sample(1, 0));

  ftdi_tcioflush(m_device->ftdi);
  // Chunks are written ahead of their read-backs, a bounded number at a time, so that the chip
  // clocks without a pause and hands back full USB packets instead of waiting out its latency
  // timer after every chunk. Every sample still comes back, in order, before the transfer ends.
  std::vector<std::uint8_t> back(samples.size());
  std::size_t written = 0;
  for (std::size_t offset = 0; offset < samples.size(); offset += bitbang_chunk) {
    while (written < samples.size() && written - offset < bitbang_chunk * bitbang_chunks_in_flight) {
      const std::size_t n = std::min(bitbang_chunk, samples.size() - written);
      write_all(samples.data() + written, n, write_chunk_failed_format);
      written += n;
    }
    const std::size_t n = std::min(bitbang_chunk, samples.size() - offset);
    read_exactly(back.data() + offset, n, read_chunk_failed_format);
  }
  if (!answer) return {};
  // Each sample read back holds the pins as they were before it was applied: the one written with
  // the clock high shows the data bit the flash put out after the falling edge before it.
  std::vector<std::uint8_t> in(out.size(), 0);
  for (std::size_t i = 0; i < in.size(); ++i) {
    for (int b = 0; b < 8; ++b) {
      if ((back[1 + 16 * i + 2 * static_cast<std::size_t>(b) + 1] & bit(pin_miso)) != 0) {
        in[i] = static_cast<std::uint8_t>(in[i] | (0x80 >> b));
      }
    }
  }
  return in;
}

std::vector<std::uint8_t> FtdiFlash::mpsse_transfer(const std::vector<std::uint8_t>& out, bool answer) {
  std::vector<std::uint8_t> in;
  for (std::size_t offset = 0; offset < out.size(); offset += mpsse_max_bytes) {
    const std::size_t n = std::min(mpsse_max_bytes, out.size() - offset);
    std::vector<std::uint8_t> frame = {answer ? mpsse_bytes_in_out : mpsse_bytes_out,
                                       static_cast<std::uint8_t>((n - 1) & 0xFF),
                                       static_cast<std::uint8_t>((n - 1) >> 8)};
    frame.insert(frame.end(), out.begin() + static_cast<std::ptrdiff_t>(offset),
                 out.begin() + static_cast<std::ptrdiff_t>(offset + n));
    write_all(frame.data(), frame.size(), mpsse_write_failed_format);
    if (!answer) continue;
    std::vector<std::uint8_t> part(n);
    const int rc = ftdi_read_with_budget(m_device->ftdi, part.data(), static_cast<int>(n), read_budget_ms);
    if (rc != static_cast<int>(n)) throw Error(std::string(single_byte_read_failed_text));
    in.insert(in.end(), part.begin(), part.end());
  }
  return in;
}

void FtdiFlash::spi_power(bool on) { command({on ? op_release_power_down : op_deep_power_down}, false); }

std::vector<std::uint8_t> FtdiFlash::spi_read_id() {
  const auto in = command({op_read_id, 0, 0, 0}, true);
  std::vector<std::uint8_t> id(in.begin() + 1, in.end());
  fmt::print("{}", flash_id_label);
  for (const auto byte : id) fmt::print(fmt::runtime(flash_id_byte_format), byte);
  fmt::print("\n");
  std::fflush(stdout);
  return id;
}

void FtdiFlash::spi_write_enable() {
  if (talkative()) fmt::print("{}", write_enable_message);
  command({op_write_enable}, false);
}

void FtdiFlash::spi_chip_erase() {
  if (talkative()) fmt::print("{}", chip_erase_message);
  command({op_chip_erase}, false);
}

void FtdiFlash::spi_sector_erase(std::uint32_t address) {
  if (talkative()) fmt::print(fmt::runtime(sector_erase_format), address);
  command(with_address(op_sector_erase, address), false);
}

void FtdiFlash::spi_page_program(std::uint32_t address, const std::uint8_t* data, std::size_t length) {
  if (talkative()) {
    fmt::print(fmt::runtime(program_format), address, length);
    dump(data, length);
  }
  auto out = with_address(op_page_program, address);
  out.insert(out.end(), data, data + length);
  command(out, false);
}

void FtdiFlash::spi_read(std::uint32_t address, std::uint8_t* buffer, std::size_t length) {
  auto out = with_address(op_read, address);
  out.resize(out.size() + length, 0);
  const auto in = command(out, true);
  std::copy(in.begin() + 1 + address_bytes, in.end(), buffer);
  if (talkative()) {
    fmt::print(fmt::runtime(read_format), address, length);
    dump(buffer, length);
  }
}

void FtdiFlash::spi_wait_ready(BusyOperation operation) {
  const auto [limit, name] = [&]() -> std::pair<std::chrono::milliseconds, std::string_view> {
    switch (operation) {
      case BusyOperation::PageProgram: return {m_busy_limits.page_program, "page program"};
      case BusyOperation::SectorErase: return {m_busy_limits.sector_erase, "sector erase"};
      case BusyOperation::ChipErase: break;
    }
    return {m_busy_limits.chip_erase, "chip erase"};
  }();
  const auto started = Clock::now();
  if (talkative()) fmt::print("{}", waiting_message);
  while ((command({op_read_status, 0x00}, true)[1] & status_busy) != 0) {
    if (Clock::now() - started >= limit) {
      if (talkative()) fmt::print("\n");
      throw Error(fmt::format(fmt::runtime(busy_too_long_format), name,
                              std::chrono::duration<double>(limit).count()));
    }
    if (talkative()) {
      fmt::print(".");
      std::fflush(stdout);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(busy_poll_ms));
  }
  if (talkative()) fmt::print("\n");
}

void reverse_bit_order(std::uint8_t* data, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    std::uint8_t in = data[i];
    std::uint8_t out = 0;
    for (int b = 0; b < 8; ++b) {
      out = static_cast<std::uint8_t>((out << 1) | (in & 1));
      in = static_cast<std::uint8_t>(in >> 1);
    }
    data[i] = out;
  }
}
