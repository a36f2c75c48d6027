#pragma once
// A small libftdi client for the rig's tests: opens a chip by its USB location the way the updater
// does (enumerate, compare bus and port path, open the listed device) and talks to it.
#include <chrono>
#include <string>
#include <vector>

#include <ftdi.h>
#include <libusb.h>

namespace sim_test {

// The key "bus-port.port" of an enumerated device, built with the two libusb calls.
std::string device_key(libusb_device* dev);

// Keys of all chips with these IDs, in enumeration order.
std::vector<std::string> list_keys(int vid, int pid);

class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  ftdi_context* ctx() const { return m_ctx; }
  // ftdi_set_interface, then the chip with the key is opened; the libftdi result (-3 if no chip
  // has the key).
  int open(const std::string& key, ftdi_interface interface = INTERFACE_A, int vid = 0x0403, int pid = 0x6010);
  // 115200 8N1 as the board's command line wants it.
  void set_board_line();

  int write(const std::string& text);
  // Reads until the text ends with `suffix` or `limit` has passed.
  std::string read_until(const std::string& suffix, std::chrono::milliseconds limit);
  // Reads whatever comes within `limit`.
  std::string read_for(std::chrono::milliseconds limit);

 private:
  ftdi_context* m_ctx;
};

}  // namespace sim_test
