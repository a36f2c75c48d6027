/*
 * Finds simulated chips by USB location and exchanges text with them through libftdi. Opening
 * selects the interface, lists the chips with the given IDs, and compares each one's key, built
 * from bus and port path, with the one asked for. The client owns one libftdi context from
 * construction to destruction, and the calls after open() work on it. Both reading methods share
 * one polling loop that ends on a suffix, an error or the time limit.
 */
#include "sim_client.hpp"

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace sim_test {

// Ports after the first get a dot in front: bus 2 with ports 4, 1, 7 gives "2-4.1.7". Eight
// entries suffice, as USB allows at most seven levels.
std::string device_key(libusb_device* dev) {
  uint8_t ports[8];
  const int count = libusb_get_port_numbers(dev, ports, 8);
  std::string key = fmt::format("{}-", libusb_get_bus_number(dev));
  for (int i = 0; i < count; ++i) key += fmt::format("{}{}", i ? "." : "", ports[i]);
  return key;
}

std::vector<std::string> list_keys(int vid, int pid) {
  ftdi_context* ctx = ftdi_new();
  ftdi_device_list* list = nullptr;
  std::vector<std::string> keys;
  // A failed search gives an empty result, just as a search without a match does.
  if (ftdi_usb_find_all(ctx, &list, vid, pid) >= 0)
    for (auto* node = list; node; node = node->next) keys.push_back(device_key(node->dev));
  ftdi_list_free(&list);
  ftdi_free(ctx);
  return keys;
}

Client::Client() : m_ctx(ftdi_new()) { m_ctx->module_detach_mode = AUTO_DETACH_REATACH_SIO_MODULE; }

Client::~Client() {
  ftdi_usb_close(m_ctx);
  ftdi_free(m_ctx);
}

int Client::open(const std::string& key, ftdi_interface interface, int vid, int pid) {
  // First, because libftdi refuses to change the interface of an open device.
  if (const int rc = ftdi_set_interface(m_ctx, interface); rc != 0) return rc;
  ftdi_device_list* list = nullptr;
  if (const int rc = ftdi_usb_find_all(m_ctx, &list, vid, pid); rc < 0) return rc;
  // Stays -3 unless a key matches, so callers can tell a missing chip from a failed open.
  int rc = -3;
  for (auto* node = list; node; node = node->next) {
    if (device_key(node->dev) == key) {
      rc = ftdi_usb_open_dev(m_ctx, node->dev);
      break;
    }
  }
  // Comes after the open, which needs the listed device; libusb keeps its own reference to a
  // device that is open.
  ftdi_list_free(&list);
  return rc;
}

void Client::set_board_line() {
  ASSERT_EQ(ftdi_set_baudrate(m_ctx, 115200), 0);
  ASSERT_EQ(ftdi_set_line_property(m_ctx, BITS_8, STOP_BIT_1, NONE), 0);
}

int Client::write(const std::string& text) {
  return ftdi_write_data(m_ctx, reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
}

std::string Client::read_until(const std::string& suffix, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::string text;
  unsigned char buffer[512];
  while (std::chrono::steady_clock::now() < end) {
    const int got = ftdi_read_data(m_ctx, buffer, sizeof buffer);
    // An error ends the loop without being reported; the caller gets the text read so far.
    if (got < 0) break;
    text.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(got));
    if (text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0) break;
    if (got == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return text;
}

std::string Client::read_for(std::chrono::milliseconds limit) {
  // The NUL is added by count, since a literal starting with one would convert to an empty string
  // and match at once. Replies here do not end this way, so the full limit is used.
  return read_until(std::string(1, '\0') + "never", limit);
}

}  // namespace sim_test
