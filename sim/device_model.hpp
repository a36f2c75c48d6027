#pragma once
// What the simulated FTDI chip sees on one of its interfaces: a device model. The chip layer
// (sim/ftdi_*.cpp) turns libftdi calls into these calls, applies timing and faults, and asks each
// model for a report at the end of a run.
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim {

using Clock = std::chrono::steady_clock;

// Serial line settings as the host programmed them into the chip.
struct LineSettings {
  int baudrate = 9600;
  int data_bits = 8;          // 7 or 8
  char parity = 'N';          // 'N', 'O', 'E', 'M', 'S'
  int stop_bits = 1;          // 1 or 2 (1.5 counts as 2)
  bool operator==(const LineSettings&) const = default;
};

// Where a model's answer bytes go: each byte is queued with the moment at which the device has
// finished sending it (the chip layer then applies its latency timer and buffer rules).
class UartOutput {
 public:
  virtual ~UartOutput() = default;
  // Queue bytes that the device starts to send at `start`; the chip layer spaces them by the frame
  // time of the current line settings.
  virtual void send(std::span<const std::uint8_t> bytes, Clock::time_point start) = 0;
};

class DeviceModel {
 public:
  virtual ~DeviceModel() = default;

  // UART mode (no bit mode set): one byte has fully arrived at the device at `at`. `line_matches`
  // is false when the host's frame (data bits, parity, stop bits) is not what the device expects:
  // the device then sees `garbled` instead of the byte the host meant.
  virtual void uart_byte(std::uint8_t byte, const LineSettings& host_line, Clock::time_point at,
                         UartOutput& out) {
    (void)byte; (void)host_line; (void)at; (void)out;
  }

  // Synchronous bit-bang: the chip drives `pins` (only the bits set in `direction` are driven; the
  // others float high) and, before that, samples the pins; the return value is the level of all
  // eight pins as the device drives its outputs at that moment.
  virtual std::uint8_t bitbang_sample(std::uint8_t pins, std::uint8_t direction, Clock::time_point at) {
    (void)direction; (void)at;
    return pins;
  }

  // UART mode: the host changed the modem control lines (true = asserted, i.e. the pin is low).
  virtual void modem_lines(bool dtr, bool rts, Clock::time_point at) { (void)dtr; (void)rts; (void)at; }

  // The host reset or purged the chip; models that care may drop partial state.
  virtual void chip_reset() {}

  // Called by the chip layer before it looks for data from the device (every read and pin query):
  // models whose answers come from outside the process (a socket peer) queue them here.
  virtual void poll(Clock::time_point now, UartOutput& out) { (void)now; (void)out; }

  // True for models whose answers come from outside the process: a read that waits out the latency
  // timer keeps polling them meanwhile, so that what the peer sends in that time is timed as it
  // arrives.
  virtual bool polls_outside() const { return false; }

  // What reached the device, for tests to compare (memory images, counters, events).
  virtual nlohmann::json report() const { return nlohmann::json::object(); }
};

}  // namespace sim
