/*
 * Builds text keys from USB port paths, opens the chip whose key matches and reads from an open
 * chip. Opening works out both key forms for each listed chip until one fits, so no key is stored
 * between calls. The caller owns the context and must open it before reading.
 */
#include "devices/ftdi/ftdi_helpers.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <ftdi.h>
#include <libusb.h>

namespace {

// The chip's latency timer already paces its answers: an empty poll only waits a moment before
// asking again, and costs the budget what it really took.
constexpr auto empty_poll_pause = std::chrono::milliseconds(1);

struct DeviceListDeleter {
  void operator()(ftdi_device_list* list) const { ftdi_list_free(&list); }
};
using DeviceList = std::unique_ptr<ftdi_device_list, DeviceListDeleter>;

}  // namespace

std::optional<std::string> device_key(libusb_device* device, bool with_bus) {
  std::array<std::uint8_t, max_device_key_ports> ports{};
  const int count = libusb_get_port_numbers(device, ports.data(), static_cast<int>(ports.size()));
  if (count <= 0) {
    return std::nullopt;
  }
  std::string key;
  if (with_bus) {
    key = fmt::format("{}-", libusb_get_bus_number(device));
  }
  for (int i = 0; i < count; ++i) {
    key += fmt::format(fmt::runtime(i == 0 ? "{}" : ".{}"), ports[static_cast<std::size_t>(i)]);
  }
  if (key.size() > max_device_key_length) {
    return std::nullopt;
  }
  return key;
}

int ftdi_open_by_key(ftdi_context* ftdi, int vid, int pid, std::string_view key) {
  ftdi_device_list* raw = nullptr;
  const int found = ftdi_usb_find_all(ftdi, &raw, vid, pid);
  // Taking ownership before the error check frees the list on every return, and keeps its devices
  // alive until the open below has finished.
  DeviceList list(raw);
  if (found < 0) {
    return found;
  }
  for (ftdi_device_list* entry = list.get(); entry != nullptr; entry = entry->next) {
    const auto with_bus = device_key(entry->dev, true);
    const auto without_bus = device_key(entry->dev, false);
    if ((with_bus && *with_bus == key) || (without_bus && *without_bus == key)) {
      return ftdi_usb_open_dev(ftdi, entry->dev);
    }
  }
  return ftdi_open_by_key_not_found;
}

int ftdi_read_with_budget(ftdi_context* ftdi, unsigned char* buffer, int length, int budget_ms) {
  using Clock = std::chrono::steady_clock;
  int count = 0;
  Clock::duration budget = std::chrono::milliseconds(budget_ms);
  // With a budget of 10 ms, an empty poll that takes 17 ms leaves -7 and ends the loop; a budget
  // of 0 still allows one empty poll.
  while (count < length && budget >= Clock::duration::zero()) {
    const auto poll_start = Clock::now();
    const int got = ftdi_read_data(ftdi, buffer + count, length - count);
    if (got < 0) {
      // Bytes from earlier polls stay in the buffer, but the error takes the place of their count.
      return got;
    }
    if (got > 0) {
      count += got;
    } else {
      std::this_thread::sleep_for(empty_poll_pause);
      budget -= Clock::now() - poll_start;
    }
  }
  return count;
}
