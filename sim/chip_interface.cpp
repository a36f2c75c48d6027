/*
 * Simulates one chip interface on a computed time line: nothing here sleeps, each call gets the
 * current moment and works out when bytes cross the line. write passes host bytes to the device
 * model, whose answers return through send into m_to_host, each with its arrival time. The host
 * side asks transfer_ready_at when a read would be answered and then collects the bytes with
 * take_transfer. Both directions keep their own "line free" moment, so they overlap as on a
 * full-duplex line. Control calls change the settings that later transfers use, and most leave an
 * event for the report.
 */
#include "sim/chip_interface.hpp"

#include <algorithm>
#include <cmath>

namespace sim {

namespace {

// Data the host has not fetched is kept up to this many bytes, later bytes are lost (overrun).
constexpr std::size_t to_host_limit = std::size_t{1} << 24;
// Control events kept in the report before the rest are only counted.
constexpr std::size_t event_limit = 20000;

Clock::duration seconds(double value) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(value));
}

const char* mode_name(PinMode mode) {
  switch (mode) {
    case PinMode::uart: return "uart";
    case PinMode::bitbang: return "bitbang";
    case PinMode::sync_bitbang: return "sync_bitbang";
  }
  return "uart";
}

nlohmann::json line_json(const LineSettings& line) {
  return {{"baudrate", line.baudrate},
          {"data_bits", line.data_bits},
          {"parity", std::string(1, line.parity)},
          {"stop_bits", line.stop_bits}};
}

}  // namespace

// The moments are read from m_config, not from the parameter, which has been moved from by then.
// This relies on m_config being declared before the other members.
ChipInterface::ChipInterface(InterfaceConfig config)
    : m_config(std::move(config)),
      m_latency_ms(m_config.latency_ms),
      m_host_line_free(m_config.epoch),
      m_device_line_free(m_config.epoch),
      m_last_packet(m_config.epoch) {}

Clock::duration ChipInterface::frame_time() const {
  // A zero time makes transfers instant when timing is off, and the rate check also prevents a
  // division by zero.
  if (!m_config.timing || m_line.baudrate <= 0) return Clock::duration::zero();
  // Start bit, data bits, optional parity bit, stop bits: 8N1 gives 10 bits, about 86.8 µs at
  // 115200 baud, and 8E1 gives 11.
  const int bits = 1 + m_line.data_bits + (m_line.parity == 'N' ? 0 : 1) + m_line.stop_bits;
  return seconds(static_cast<double>(bits) / m_line.baudrate);
}

Clock::duration ChipInterface::sample_time() const {
  if (!m_config.timing || m_line.baudrate <= 0) return Clock::duration::zero();
  return seconds(1.0 / m_line.baudrate);
}

void ChipInterface::record(nlohmann::json event, Clock::time_point now) {
  if (m_events.size() >= event_limit) return;
  const double ms = std::chrono::duration<double, std::milli>(now - m_config.epoch).count();
  // Rounds to whole microseconds, so 12.34567 ms is stored as 12.346.
  event["t_ms"] = std::round(ms * 1000.0) / 1000.0;
  m_events.push_back(std::move(event));
}

void ChipInterface::open(Clock::time_point now, int detach_mode) {
  m_claimed = true;
  ++m_opens;
  m_kernel_driver = false;
  // Only mode 2 gives the kernel driver back in close; after another mode it stays unbound.
  m_reattach = detach_mode == 2;
  record({{"event", "open"}, {"detach_mode", detach_mode}}, now);
}

void ChipInterface::close(Clock::time_point now) {
  m_claimed = false;
  if (m_reattach) m_kernel_driver = true;
  record({{"event", "close"}, {"kernel_driver_reattached", m_reattach}}, now);
}

void ChipInterface::reset(Clock::time_point now) {
  ++m_resets;
  // Bytes with a later arrival are still on the wire and stay queued. Line settings and bit mode
  // are not touched by a reset.
  std::erase_if(m_to_host, [&](const Pending& p) { return p.arrival <= now; });
  m_host_line_free = std::max(m_host_line_free, now);
  m_last_packet = now;
  if (m_config.model && !m_silent) m_config.model->chip_reset();
  record({{"event", "reset"}}, now);
}

void ChipInterface::purge(Clock::time_point now, bool rx, bool tx) {
  // Receive: what the chip holds for the host is dropped; bytes still on the wire from the device
  // arrive afterwards. Transmit: bytes the device model has already been given cannot be called
  // back, so only the line is freed.
  if (rx) {
    ++m_purges_rx;
    std::erase_if(m_to_host, [&](const Pending& p) { return p.arrival <= now; });
  }
  if (tx) {
    ++m_purges_tx;
    // Takes back the time reserved for bytes still going out; a line that was already free keeps
    // its earlier moment.
    m_host_line_free = std::min(m_host_line_free, std::max(now, m_config.epoch));
  }
}

void ChipInterface::set_baudrate(int baudrate, Clock::time_point now) {
  m_line.baudrate = baudrate;
  record({{"event", "baudrate"}, {"value", baudrate}}, now);
}

void ChipInterface::set_line(const LineSettings& line, bool break_on, Clock::time_point now) {
  m_line.data_bits = line.data_bits;
  m_line.parity = line.parity;
  m_line.stop_bits = line.stop_bits;
  m_break = break_on;
  auto event = line_json(m_line);
  // The rate passed in with the line settings is not applied; set_baudrate sets it and records its
  // own event.
  event.erase("baudrate");
  event["event"] = "line";
  event["break"] = break_on;
  record(std::move(event), now);
}

void ChipInterface::set_bitmode(std::uint8_t mask, std::uint8_t mode, Clock::time_point now) {
  m_direction = mask;
  switch (mode) {
    case 0x01: m_mode = PinMode::bitbang; break;
    case 0x04: m_mode = PinMode::sync_bitbang; break;
    default: m_mode = PinMode::uart; break;   // reset, and modes this rig does not play
  }
  record({{"event", "bitmode"}, {"mode", mode}, {"mask", mask}}, now);
}

void ChipInterface::set_latency(int latency_ms, Clock::time_point now) {
  m_latency_ms = latency_ms;
  record({{"event", "latency"}, {"ms", latency_ms}}, now);
}

void ChipInterface::set_modem(bool dtr, bool rts, Clock::time_point now) {
  m_dtr = dtr;
  m_rts = rts;
  if (m_config.model && !m_silent) m_config.model->modem_lines(dtr, rts, now);
  record({{"event", "modem"}, {"dtr", dtr}, {"rts", rts}}, now);
}

void ChipInterface::set_flow_control(int flow, Clock::time_point now) {
  // Recorded for the report; transfers here do not depend on it.
  record({{"event", "flow_control"}, {"value", flow}}, now);
}

std::uint8_t ChipInterface::read_pins(Clock::time_point now) {
  std::uint8_t levels = 0xFF;
  // The model is really sampled, as if the pins had been clocked once more with unchanged outputs.
  if (m_config.model && !m_silent) levels = m_config.model->bitbang_sample(m_driven, m_direction, now);
  // Inputs come from the device, outputs from the last value driven. With direction 0x0B, driven
  // 0x08 and device levels 0xF4 the result is 0xFC.
  return static_cast<std::uint8_t>((levels & ~m_direction) | (m_driven & m_direction));
}

std::uint8_t ChipInterface::corrupted(std::uint8_t byte, bool to_host, std::uint64_t offset) const {
  for (const auto& c : m_config.corrupt)
    if (c.to_host == to_host && c.offset == offset) byte = static_cast<std::uint8_t>(byte ^ c.xor_mask);
  return byte;
}

Clock::time_point ChipInterface::write(std::span<const std::uint8_t> bytes, Clock::time_point now) {
  // With a silent device the bytes still take line time and are counted, but no model sees them.
  DeviceModel* model = m_silent ? nullptr : m_config.model.get();
  std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
  for (auto& byte : data) {
    // Offsets start at 0 and run on over the whole life of the interface, so the byte is altered
    // before the count moves.
    byte = corrupted(byte, false, m_bytes_to_device);
    ++m_bytes_to_device;
  }

  switch (m_mode) {
    case PinMode::uart: {
      const auto frame = frame_time();
      for (const auto byte : data) {
        // A byte starts when the line is free, or now if it has been idle. The model may answer
        // from inside this call, through send.
        m_host_line_free = std::max(now, m_host_line_free) + frame;
        // A break holds the line low: the device sees no characters.
        if (model && !m_break) model->uart_byte(byte, m_line, m_host_line_free, *this);
      }
      // The call returns once the rest fits the buffer: 5000 bytes on an idle line with a 4096
      // byte buffer hold the host for 904 frame times, while 4096 or fewer return at once.
      const auto buffered = frame * m_config.tx_buffer;
      return std::max(now, m_host_line_free - buffered);
    }
    case PinMode::sync_bitbang: {
      // Each written byte is one clock of the pins: the chip reads all eight pins, then drives the
      // new outputs; the value read goes back to the host in place of the written byte.
      const auto period = sample_time();
      for (const auto byte : data) {
        m_host_line_free = std::max(now, m_host_line_free) + period;
        const std::uint8_t levels = model ? model->bitbang_sample(byte, m_direction, m_host_line_free) : 0xFF;
        // Output bits still show the previous value, so m_driven must change after this. If bit 0
        // was driven high and the new byte clears it, the host reads 1 now and 0 with the next
        // byte.
        queue_to_host(static_cast<std::uint8_t>((levels & ~m_direction) | (m_driven & m_direction)),
                      m_host_line_free);
        m_driven = byte;
      }
      return now;
    }
    case PinMode::bitbang: {
      const auto period = sample_time();
      for (const auto byte : data) {
        m_host_line_free = std::max(now, m_host_line_free) + period;
        // The model sees the pins change, but its answer is dropped: this mode queues nothing for
        // the host.
        if (model) model->bitbang_sample(byte, m_direction, m_host_line_free);
        m_driven = byte;
      }
      return now;
    }
  }
  return now;
}

void ChipInterface::queue_to_host(std::uint8_t byte, Clock::time_point arrival) {
  if (m_to_host.size() >= to_host_limit) {
    ++m_overruns;
    return;
  }
  // Keeps the queue in order of arrival even when bytes timed by the host's line and by the
  // device's line mix. The scans in transfer_ready_at and take_transfer stop at the first byte not
  // yet there and rely on it.
  if (!m_to_host.empty()) arrival = std::max(arrival, m_to_host.back().arrival);
  m_to_host.push_back({arrival, byte});
}

void ChipInterface::send(std::span<const std::uint8_t> bytes, Clock::time_point start) {
  if (m_silent) return;
  const auto frame = m_mode == PinMode::uart ? frame_time() : Clock::duration::zero();
  for (const auto byte : bytes) {
    // A reply waits for the one before it. Three bytes starting at s on a free line arrive one,
    // two and three frames after s.
    m_device_line_free = std::max(start, m_device_line_free) + frame;
    queue_to_host(byte, m_device_line_free);
  }
}

void ChipInterface::poll_model(Clock::time_point now) {
  if (m_config.model && !m_silent) m_config.model->poll(now, *this);
}

bool ChipInterface::model_polls_outside() const { return m_config.model && m_config.model->polls_outside(); }

Clock::time_point ChipInterface::transfer_ready_at(Clock::time_point now) {
  // Two bytes of each FTDI packet are modem and line status, so a 512 byte packet carries 510
  // bytes of data and a 64 byte one carries 62.
  const auto packet_data = static_cast<std::size_t>(m_config.packet_size - 2);
  const auto latency = m_config.timing ? std::chrono::milliseconds(m_latency_ms) : std::chrono::milliseconds(0);
  std::size_t arrived = 0;
  while (arrived < m_to_host.size() && arrived < packet_data && m_to_host[arrived].arrival <= now) ++arrived;
  if (arrived >= packet_data) return now;             // a full packet goes out at once
  const auto timer = m_last_packet + latency;
  if (now >= timer) return now;                       // the latency timer has run out
  // Enough bytes are queued but some are still on the wire: the answer comes when the one that
  // fills the packet arrives, or at the timer if that is sooner.
  if (m_to_host.size() >= packet_data) return std::min(timer, m_to_host[packet_data - 1].arrival);
  return timer;
}

std::vector<std::uint8_t> ChipInterface::take_transfer(Clock::time_point now, std::size_t capacity) {
  std::vector<std::uint8_t> out;
  while (!m_to_host.empty() && out.size() < capacity && m_to_host.front().arrival <= now) {
    // Altered only when fetched, so offsets count bytes the host really receives; purged or
    // overrun bytes do not shift them.
    out.push_back(corrupted(m_to_host.front().byte, true, m_bytes_to_host));
    ++m_bytes_to_host;
    m_to_host.pop_front();
  }
  // An empty transfer restarts the latency timer too.
  m_last_packet = now;
  return out;
}

void ChipInterface::go_silent(Clock::time_point now) {
  // A second call changes nothing and adds no event. Silence is final: no method here clears the
  // flag.
  if (m_silent) return;
  m_silent = true;
  // Nothing the device has not yet handed to the host reaches it any more.
  m_to_host.clear();
  record({{"event", "silent"}}, now);
}

nlohmann::json ChipInterface::report() const {
  nlohmann::json out;
  out["model"] = m_config.model_name;
  out["device"] = m_config.model ? m_config.model->report() : nlohmann::json::object();
  out["opens"] = m_opens;
  out["resets"] = m_resets;
  out["purges_rx"] = m_purges_rx;
  out["purges_tx"] = m_purges_tx;
  out["bytes_to_device"] = m_bytes_to_device;
  out["bytes_to_host"] = m_bytes_to_host;
  out["overrun_bytes"] = m_overruns;
  out["open"] = m_claimed;
  out["mode"] = mode_name(m_mode);
  out["line"] = line_json(m_line);
  out["latency_ms"] = m_latency_ms;
  out["modem"] = {{"dtr", m_dtr}, {"rts", m_rts}};
  out["events"] = m_events;
  return out;
}

}  // namespace sim
