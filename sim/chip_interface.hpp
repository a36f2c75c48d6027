#pragma once
// One interface (A, B, ...) of a simulated FTDI chip: its serial engine, its bit-bang modes,
// the receive buffer with the latency timer, and the device model wired to its pins.
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/device_model.hpp"
#include "sim/scenario.hpp"

namespace sim {

enum class PinMode { uart, bitbang, sync_bitbang };

struct InterfaceConfig {
  char name = 'A';
  std::string model_name = "none";
  std::unique_ptr<DeviceModel> model;
  int packet_size = 512;        // USB bulk packet: 512 on high-speed chips, 64 on full-speed ones
  int tx_buffer = 4096;         // bytes the chip takes from the host before a write blocks
  int latency_ms = 16;          // the chip's power-up latency timer
  bool timing = true;
  Clock::time_point epoch;      // the scenario's load, the zero of event times
  std::vector<CorruptionSpec> corrupt;
};

class ChipInterface final : public UartOutput {
 public:
  explicit ChipInterface(InterfaceConfig config);

  char name() const { return m_config.name; }

  // Claiming by a host handle: the interface is open for at most one context at a time.
  bool claimed() const { return m_claimed; }
  bool kernel_driver_bound() const { return m_kernel_driver; }
  void open(Clock::time_point now, int detach_mode);
  void close(Clock::time_point now);

  void reset(Clock::time_point now);
  void purge(Clock::time_point now, bool rx, bool tx);
  void set_baudrate(int baudrate, Clock::time_point now);
  void set_line(const LineSettings& line, bool break_on, Clock::time_point now);
  void set_bitmode(std::uint8_t mask, std::uint8_t mode, Clock::time_point now);
  void set_latency(int latency_ms, Clock::time_point now);
  int latency() const { return m_latency_ms; }
  void set_modem(bool dtr, bool rts, Clock::time_point now);
  bool dtr() const { return m_dtr; }
  bool rts() const { return m_rts; }
  void set_flow_control(int flow, Clock::time_point now);
  std::uint8_t read_pins(Clock::time_point now);
  PinMode mode() const { return m_mode; }

  // The host's bulk OUT transfer; returns the moment the write call may return (the bytes that do
  // not fit the chip's transmit buffer have to go out on the line first).
  Clock::time_point write(std::span<const std::uint8_t> bytes, Clock::time_point now);

  // The host's bulk IN transfer: when the chip answers it (a full packet is ready or the latency
  // timer runs out), and then the bytes it carries (possibly none).
  Clock::time_point transfer_ready_at(Clock::time_point now);
  std::vector<std::uint8_t> take_transfer(Clock::time_point now, std::size_t capacity);
  void poll_model(Clock::time_point now);
  bool model_polls_outside() const;

  // The device goes quiet from `now` on: nothing reaches it, and nothing that the host has not
  // fetched yet comes from it.
  void go_silent(Clock::time_point now);

  // UartOutput: bytes the model sends towards the host.
  void send(std::span<const std::uint8_t> bytes, Clock::time_point start) override;

  nlohmann::json report() const;

 private:
  struct Pending {
    Clock::time_point arrival;
    std::uint8_t byte;
  };

  Clock::duration frame_time() const;
  Clock::duration sample_time() const;
  void record(nlohmann::json event, Clock::time_point now);
  std::uint8_t corrupted(std::uint8_t byte, bool to_host, std::uint64_t offset) const;
  void queue_to_host(std::uint8_t byte, Clock::time_point arrival);

  InterfaceConfig m_config;
  bool m_claimed = false;
  bool m_kernel_driver = true;
  bool m_silent = false;
  bool m_reattach = false;

  LineSettings m_line;           // power-up: 9600 8N1
  bool m_break = false;
  PinMode m_mode = PinMode::uart;
  std::uint8_t m_direction = 0;
  std::uint8_t m_driven = 0xFF;  // last value written to the pins in a bit-bang mode
  int m_latency_ms;
  bool m_dtr = false;
  bool m_rts = false;

  Clock::time_point m_host_line_free;    // when the chip's transmitter has sent all it was given
  Clock::time_point m_device_line_free;  // when the device has sent all it was asked to
  Clock::time_point m_last_packet;       // last IN packet to the host; the latency timer runs from it
  std::deque<Pending> m_to_host;

  std::uint64_t m_bytes_to_device = 0;
  std::uint64_t m_bytes_to_host = 0;
  int m_opens = 0;
  int m_resets = 0;
  std::uint64_t m_purges_rx = 0;
  std::uint64_t m_purges_tx = 0;
  std::uint64_t m_overruns = 0;
  nlohmann::json m_events = nlohmann::json::array();
};

}  // namespace sim
