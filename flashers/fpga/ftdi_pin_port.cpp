#include "flashers/fpga/ftdi_pin_port.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <ftdi.h>

#include "devices/ftdi/ftdi_helpers.hpp"
#include "devices/ftdi/korvex_ftdi_device.hpp"

namespace {

constexpr std::string_view no_context_text = "Failed to initialise the FTDI library";
constexpr std::string_view not_found_by_index_text = "Can't find FTDI USB device for VID 0x{:04X}, PID 0x{:04X}";
constexpr std::string_view latency_get_failed_text = "Failed to get latency timer: ";
constexpr std::string_view latency_set_failed_text = "Failed to set latency timer: ";
constexpr std::string_view syncbb_failed_text = "Failed set BITMODE_SYNCBB on FTDI USB device: ";
constexpr std::string_view baudrate_failed_text = "Failed set baudrate on FTDI USB device: ";
constexpr std::string_view set_gpio_failed_format = "set_gpio() error{}).\n";
constexpr std::string_view write_chunk_failed_format = "Write error (chunk, rc={}, expected {})";
constexpr std::string_view read_chunk_failed_format = "Read error (chunk, rc={}, expected {})";

constexpr int settle_ms = 100;
// A chip that hands back none of the samples it clocked for this long has gone.
constexpr int read_budget_ms = 1000;

std::uint8_t bit(int pin) { return static_cast<std::uint8_t>(1u << pin); }

std::string error_text(ftdi_context* ftdi) { return ftdi_get_error_string(ftdi); }

}  // namespace

// The open chip: closing restores the latency timer, leaves bit-bang mode, closes the USB device
// and frees the context, as far as opening got, also when the constructor failed half way.
struct FtdiPinPort::Device {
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

FtdiPinPort::FtdiPinPort(int vid, int pid, int interface, const std::string& location)
    : FtdiPinPort(vid, pid, interface, &location, 0) {}

FtdiPinPort::FtdiPinPort(int vid, int pid, int interface, int index)
    : FtdiPinPort(vid, pid, interface, nullptr, index) {}

FtdiPinPort::FtdiPinPort(int vid, int pid, int interface, const std::string* location, int index)
    : m_device(std::make_unique<Device>()) {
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

FtdiPinPort::~FtdiPinPort() = default;

void FtdiPinPort::initialise() {
  ftdi_context* ftdi = m_device->ftdi;
  if (ftdi_usb_reset(ftdi) < 0) throw Error(std::string(KorvexFtdiDevice::reset_failed_text));
  if (ftdi_tcioflush(ftdi) < 0) throw Error(std::string(KorvexFtdiDevice::purge_failed_text));
  if (ftdi_get_latency_timer(ftdi, &m_device->saved_latency) < 0) {
    throw Error(std::string(latency_get_failed_text) + error_text(ftdi));
  }
  if (ftdi_set_latency_timer(ftdi, 1) < 0) throw Error(std::string(latency_set_failed_text) + error_text(ftdi));
  m_device->latency_saved = true;
  if (ftdi_set_bitmode(ftdi, bitbang_direction, BITMODE_SYNCBB) < 0) {
    throw Error(std::string(syncbb_failed_text) + error_text(ftdi));
  }
  if (ftdi_set_baudrate(ftdi, bitbang_rate) < 0) throw Error(std::string(baudrate_failed_text) + error_text(ftdi));
  set_gpio(1, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
}

void FtdiPinPort::write_all(const std::uint8_t* data, std::size_t length, std::string_view error_format) {
  const int rc = ftdi_write_data(m_device->ftdi, data, static_cast<int>(length));
  if (rc != static_cast<int>(length)) throw Error(fmt::format(fmt::runtime(error_format), rc, length));
}

void FtdiPinPort::read_exactly(std::uint8_t* data, std::size_t length, std::string_view error_format) {
  const int rc = ftdi_read_with_budget(m_device->ftdi, data, static_cast<int>(length), read_budget_ms);
  if (rc != static_cast<int>(length)) throw Error(fmt::format(fmt::runtime(error_format), rc, length));
}

void FtdiPinPort::set_gpio(int cs, int reset) {
  ftdi_context* ftdi = m_device->ftdi;
  const std::uint8_t sample = gpio_sample(cs, reset);
  ftdi_tciflush(ftdi);
  const int rc = ftdi_write_data(ftdi, &sample, 1);
  if (rc != 1) throw Error(fmt::format(fmt::runtime(set_gpio_failed_format), rc));
  std::uint8_t echo = 0;
  read_exactly(&echo, 1, read_chunk_failed_format);
}

std::uint8_t FtdiPinPort::gpio_sample(int cs, int reset) {
  return static_cast<std::uint8_t>((reset ? 0 : bit(pin_reset_n)) | (cs ? bit(pin_cs) : 0) | (reset ? bit(pin_reset) : 0));
}

// The samples of set_gpio (0, 0) and set_gpio (1, 0) frame the transfer's own in one stream: the
// pins see exactly the same sequence, without two USB round trips of one sample each.
std::vector<std::uint8_t> FtdiPinPort::transfer(const std::vector<std::uint8_t>& out, bool answer) {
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
