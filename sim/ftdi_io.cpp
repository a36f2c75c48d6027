// Simulated libftdi, part two: data transfer, line settings, bit modes, latency and modem lines.
#include <algorithm>
#include <mutex>
#include <thread>

#include <ftdi.h>
#include <libusb.h>

#include "sim/ftdi_call.hpp"
#include "sim/rig.hpp"

using sim::Clock;
using sim::Rig;
using namespace sim::ftdi_call;

namespace {

// error_str keeps only the pointer that fail() is given, so each text has to outlive the context's
// use of it. String literals do; a text built in a local buffer would not.
constexpr const char* read_failed = "usb bulk read failed";
constexpr const char* write_failed = "usb bulk write failed";
constexpr const char* reset_failed = "FTDI reset failed";
constexpr const char* purge_rx_failed = "FTDI purge of RX buffer failed";
constexpr const char* purge_tx_failed = "FTDI purge of TX buffer failed";
constexpr const char* silly_baudrate = "Silly baudrate <= 0.";
constexpr const char* unsupported_baudrate =
    "Unsupported baudrate. Note: bitbang baudrates are automatically multiplied by 4";
constexpr const char* baudrate_failed = "Setting new baudrate failed";
constexpr const char* line_property_failed = "Setting new line property failed";
constexpr const char* bitmode_failed = "unable to configure bitbang mode. Perhaps not a BM/2232C type chip?";
constexpr const char* disable_bitbang_failed = "unable to leave bitbang mode. Perhaps not a BM type chip?";
constexpr const char* read_pins_failed = "read pins failed";
constexpr auto outside_poll_interval = std::chrono::milliseconds(1);
// A write blocked on full chip buffers looks again this often whether a read has made room.
constexpr auto blocked_write_poll_interval = std::chrono::milliseconds(1);
constexpr const char* latency_out_of_range = "latency out of range. Only valid for 1-255";
constexpr const char* latency_set_failed = "unable to set latency timer";
constexpr const char* latency_get_failed = "reading latency timer failed";
constexpr const char* dtr_failed = "set dtr failed";
constexpr const char* rts_failed = "set of rts failed";
constexpr const char* dtr_rts_failed = "set of rts/dtr failed";
constexpr const char* flow_control_failed = "set flow control failed";

// The chip's baud rate generator: 3 MHz (12 MHz on the high-speed chips) divided by at most
// 16384; a rate further off than the receivers tolerate cannot be set.
constexpr double lowest_baudrate = 3e6 / 16384.0;
// Three percent either way. On a 3 MHz chip this accepts up to 3,090,000 baud, and at the low end
// 178 passes while 177 is refused, because 183.1 / 1.03 is about 177.8.
constexpr double rate_tolerance = 1.03;

// Data bytes one IN transfer of `chunksize` can carry: every packet starts with two status bytes.
std::size_t transfer_capacity(const ftdi_context* ctx, int packet_size) {
  // The maximum keeps a chunk size below one packet usable. 4096 bytes in 64-byte packets give 64
  // packets and 3968 data bytes, in 512-byte packets 8 packets and 4080; a chunk size of 10 still
  // gives one packet with 62.
  const std::size_t packets = std::max<std::size_t>(1, ctx->readbuffer_chunksize / static_cast<unsigned>(packet_size));
  return packets * static_cast<std::size_t>(packet_size - 2);
}

// libftdi tells its caller how many bytes of the last IN transfer it still holds.
void keep_leftover_count(ftdi_context* ftdi, const sim::ContextState& state) {
  // The bytes themselves stay in the state's queue and this field only mirrors its length, so a
  // change to the queue must be followed by this call or by zeroing the field.
  ftdi->readbuffer_remaining = static_cast<unsigned int>(state.leftover.size());
}

// Bytes left over from an earlier transfer have already reached the host, so a receive purge must
// drop them as well as the chip's buffer; otherwise the next read would begin with old data. A
// transmit purge leaves them alone. The caller holds the rig's lock.
void purge(ftdi_context* ftdi, const OpenHandle& handle, Clock::time_point now, bool rx, bool tx) {
  if (rx) {
    handle.state->leftover.clear();
    keep_leftover_count(ftdi, *handle.state);
  }
  handle.iface->purge(now, rx, tx);
}

}  // namespace

extern "C" {

// Returns `size` once all bytes are taken and their time has passed, otherwise a negative code.
// There is no short count: bytes may already have gone out when the call fails.
int ftdi_write_data(struct ftdi_context* ftdi, const unsigned char* buf, int size) {
  Rig& rig = Rig::instance();
  // A unique_lock rather than a lock_guard, because the waits below have to release the rig.
  std::unique_lock lock(rig.mutex());
  auto handle = open_handle(rig, ftdi);
  if (!handle) return fail(ftdi, -666, usb_unavailable);
  auto now = Clock::now();
  if (!handle->chip->plugged(now)) return fail(ftdi, LIBUSB_ERROR_NO_DEVICE, write_failed);
  if (size <= 0 || !buf) return 0;
  // libftdi sends a write as bulk transfers of its write chunk size.
  const std::size_t chunk = std::max<std::size_t>(1, ftdi->writebuffer_chunksize);
  // One report for each started chunk: 10000 bytes with a chunk size of 4096 make three. The chunk
  // size has no other effect on how the data is written below.
  for (std::size_t sent = 0; sent < static_cast<std::size_t>(size); sent += chunk) handle->chip->bulk_transfer(false);
  // A result below `size` means that the chip vanishes within this write. The loop still delivers
  // the admitted bytes, and the failure is reported after it.
  const std::size_t admitted = handle->chip->admit(static_cast<std::size_t>(size));
  // Counted once from the start of the call, so partial progress does not extend it. A time-out of
  // zero or less makes the write fail the first time a round moves nothing.
  const auto deadline = now + std::chrono::milliseconds(std::max(ftdi->usb_write_timeout, 0));
  auto done_at = now;
  std::size_t taken = 0;
  for (;;) {
    // The bytes before a device falls silent reach it; the others go to a quiet device.
    std::size_t moved = 0;
    // With 10 bytes left and 4 of them heard, the parts below are 4 and 6 bytes. The split is
    // worked out again in every round, since a round may end before either part is complete.
    const std::size_t heard = handle->chip->until_silent(admitted - taken);
    for (const std::size_t part : {heard, admitted - taken - heard}) {
      const auto written = handle->iface->write({buf + taken, part}, now);
      // Reported before the second part is written, so the chip's count is up to date when the
      // bytes after the silence go out.
      handle->chip->moved(written.taken, now);
      taken += written.taken;
      moved += written.taken;
      done_at = std::max(done_at, written.until);
      // A short write means that the buffers are full. The second part must not start while bytes
      // of the first are still waiting.
      if (written.taken < part) break;
    }
    if (taken == admitted) break;
    // After any progress the rest is offered again at once; only a round that moved nothing leads
    // to the waiting below.
    if (moved > 0) continue;
    // The chip's buffers are full and only a read makes room: the transfer waits for one until
    // the host's USB time-out, and fails then like libusb's timed-out bulk transfer.
    if (now >= deadline) {
      handle->iface->write_timed_out();
      return fail(ftdi, LIBUSB_ERROR_TIMEOUT, write_failed);
    }
    // The read that makes room needs this same mutex, so sleeping with it held would block the
    // very call being waited for.
    lock.unlock();
    std::this_thread::sleep_until(std::min(deadline, now + blocked_write_poll_interval));
    lock.lock();
    // Another thread may have closed or reopened the context during the sleep, so the pointers in
    // the old handle cannot be kept.
    handle = open_handle(rig, ftdi);
    if (!handle) return fail(ftdi, -666, usb_unavailable);
    now = Clock::now();
    if (!handle->chip->plugged(now)) return fail(ftdi, LIBUSB_ERROR_NO_DEVICE, write_failed);
  }
  // The chip vanished in the middle of the transfer: the first bytes went out, the call fails.
  if (admitted < static_cast<std::size_t>(size)) return fail(ftdi, LIBUSB_ERROR_NO_DEVICE, write_failed);
  // The call lasts until the latest end time the writes reported, but without the lock, so other
  // threads can use the rig meanwhile.
  lock.unlock();
  std::this_thread::sleep_until(done_at);
  return size;
}

// Serves bytes kept from the last transfer first, then runs new transfers. The result may be
// smaller than `size`, down to 0, when a transfer comes back empty; negative values are errors.
int ftdi_read_data(struct ftdi_context* ftdi, unsigned char* buf, int size) {
  Rig& rig = Rig::instance();
  std::unique_lock lock(rig.mutex());
  auto handle = open_handle(rig, ftdi);
  if (!handle) return fail(ftdi, -666, usb_unavailable);
  if (size <= 0 || !buf) return 0;
  const auto wanted = static_cast<std::size_t>(size);
  std::size_t offset = 0;
  auto& leftover = handle->state->leftover;
  // The kept bytes are older than anything in the chip and so must go first. The chip is not
  // checked before this, so a request they satisfy succeeds even after it was unplugged.
  while (offset < wanted && !leftover.empty()) {
    buf[offset++] = leftover.front();
    leftover.pop_front();
  }
  keep_leftover_count(ftdi, *handle->state);
  // Like libftdi: IN transfers follow one another until the request is met or a transfer
  // brings no data (the chip answered with its status bytes only, when its latency timer ran out).
  while (offset < wanted) {
    const auto now = Clock::now();
    if (!handle->chip->plugged(now)) return fail(ftdi, LIBUSB_ERROR_NO_DEVICE, read_failed);
    // Must come before the readiness question, so that bytes a model has just received count
    // towards this transfer.
    handle->iface->poll_model(now);
    const auto ready = handle->iface->transfer_ready_at(now);
    if (ready > now) {
      // A peer outside the process may send while the latency timer runs: look again every 1 ms.
      const auto wake = handle->iface->model_polls_outside() ? std::min(ready, now + outside_poll_interval) : ready;
      // Sleeping without the lock lets another thread write or close in the meantime, hence the
      // new lookup of the handle afterwards.
      lock.unlock();
      std::this_thread::sleep_until(wake);
      lock.lock();
      handle = open_handle(rig, ftdi);
      if (!handle) return fail(ftdi, -666, usb_unavailable);
      // Starts over instead of taking the transfer, because the time, the plug state and the
      // readiness may all have changed during the sleep.
      continue;
    }
    handle->chip->bulk_transfer(true);
    // The packet size is zero until a chip has been opened on the context; 64 stands in for it
    // then.
    const auto packet = handle->iface->take_transfer(now, transfer_capacity(ftdi, ftdi->max_packet_size ? static_cast<int>(ftdi->max_packet_size) : 64));
    if (packet.empty()) break;
    // Fewer bytes admitted than the transfer holds means that the chip vanished during it, and the
    // whole call fails.
    const std::size_t admitted = handle->chip->admit(packet.size());
    handle->chip->moved(admitted, now);
    if (admitted < packet.size()) return fail(ftdi, LIBUSB_ERROR_NO_DEVICE, read_failed);
    // Declared outside the loop because it marks where the packet is split: with 10 bytes wanted
    // and 62 received, 10 go to the caller and the other 52 are queued for the next read.
    std::size_t i = 0;
    for (; i < packet.size() && offset < wanted; ++i) buf[offset++] = packet[i];
    handle->state->leftover.insert(handle->state->leftover.end(), packet.begin() + static_cast<std::ptrdiff_t>(i), packet.end());
    keep_leftover_count(ftdi, *handle->state);
  }
  return static_cast<int>(offset);
}

// Only stores the value; the next read turns it into a transfer capacity. Zero is accepted, as
// transfer_capacity then still allows one packet.
int ftdi_read_data_set_chunksize(struct ftdi_context* ftdi, unsigned int chunksize) {
  if (!ftdi) return -1;
  ftdi->readbuffer_chunksize = chunksize;
  return 0;
}

int ftdi_read_data_get_chunksize(struct ftdi_context* ftdi, unsigned int* chunksize) {
  if (!ftdi) return -1;
  *chunksize = ftdi->readbuffer_chunksize;
  return 0;
}

// Zero is accepted here, because ftdi_write_data raises it to 1; its loop over the chunks would
// otherwise not advance.
int ftdi_write_data_set_chunksize(struct ftdi_context* ftdi, unsigned int chunksize) {
  if (!ftdi) return -1;
  ftdi->writebuffer_chunksize = chunksize;
  return 0;
}

int ftdi_write_data_get_chunksize(struct ftdi_context* ftdi, unsigned int* chunksize) {
  if (!ftdi) return -1;
  *chunksize = ftdi->writebuffer_chunksize;
  return 0;
}

int ftdi_usb_reset(struct ftdi_context* ftdi) {
  return control(ftdi, -2, -1, reset_failed, [ftdi](const OpenHandle& h, Clock::time_point now) {
    // Bytes already on the host side go too, so that nothing received before the reset is read
    // after it.
    h.state->leftover.clear();
    keep_leftover_count(ftdi, *h.state);
    h.iface->reset(now);
  });
}

// Drops received data: the chip's buffer and the bytes kept on the host side.
int ftdi_tciflush(struct ftdi_context* ftdi) {
  return control(ftdi, -2, -1, purge_rx_failed,
                 [ftdi](const OpenHandle& h, Clock::time_point now) { purge(ftdi, h, now, true, false); });
}

// Drops only data on its way out; received bytes stay readable.
int ftdi_tcoflush(struct ftdi_context* ftdi) {
  return control(ftdi, -2, -1, purge_tx_failed,
                 [ftdi](const OpenHandle& h, Clock::time_point now) { purge(ftdi, h, now, false, true); });
}

// Without an open device this gives -3, where the one-sided flushes give -2. A vanished chip is
// reported with the receive text for both directions.
int ftdi_tcioflush(struct ftdi_context* ftdi) {
  return control(ftdi, -3, -1, purge_rx_failed,
                 [ftdi](const OpenHandle& h, Clock::time_point now) { purge(ftdi, h, now, true, true); });
}

// The older purge names forward to the flushes, with the same codes and texts.
int ftdi_usb_purge_rx_buffer(struct ftdi_context* ftdi) { return ftdi_tciflush(ftdi); }
int ftdi_usb_purge_tx_buffer(struct ftdi_context* ftdi) { return ftdi_tcoflush(ftdi); }
int ftdi_usb_purge_buffers(struct ftdi_context* ftdi) { return ftdi_tcioflush(ftdi); }

int ftdi_set_baudrate(struct ftdi_context* ftdi, int baudrate) {
  // The rate is judged only on an open context. On a closed one control() below answers with -3,
  // whatever the rate.
  if (ftdi && ftdi->usb_dev && baudrate <= 0) return fail(ftdi, -1, silly_baudrate);
  if (ftdi && ftdi->usb_dev) {
    const double clock = (ftdi->type == TYPE_2232H || ftdi->type == TYPE_4232H || ftdi->type == TYPE_232H) ? 12e6 : 3e6;
    // In the bit modes the generator runs at four times the requested rate, so on a 3 MHz chip
    // 750,000 already reaches the full clock and 45 is the lowest rate accepted (180 against about
    // 177.8).
    const double programmed = ftdi->bitbang_enabled ? baudrate * 4.0 : baudrate;
    if (programmed > clock * rate_tolerance || programmed < lowest_baudrate / rate_tolerance)
      return fail(ftdi, -1, unsupported_baudrate);
  }
  return control(ftdi, -3, -2, baudrate_failed, [&](const OpenHandle& h, Clock::time_point now) {
    // The interface is given the caller's rate, not the multiplied one used for the range check.
    h.iface->set_baudrate(baudrate, now);
    ftdi->baudrate = baudrate;
  });
}

int ftdi_set_line_property2(struct ftdi_context* ftdi, enum ftdi_bits_type bits, enum ftdi_stopbits_type sbit,
                            enum ftdi_parity_type parity, enum ftdi_break_type break_type) {
  return control(ftdi, -2, -1, line_property_failed, [&](const OpenHandle& h, Clock::time_point now) {
    sim::LineSettings line;
    line.data_bits = static_cast<int>(bits);
    switch (parity) {
      case NONE: line.parity = 'N'; break;
      case ODD: line.parity = 'O'; break;
      case EVEN: line.parity = 'E'; break;
      case MARK: line.parity = 'M'; break;
      case SPACE: line.parity = 'S'; break;
    }
    // One and a half stop bits are treated as two.
    line.stop_bits = sbit == STOP_BIT_1 ? 1 : 2;
    h.iface->set_line(line, break_type == BREAK_ON, now);
  });
}

int ftdi_set_line_property(struct ftdi_context* ftdi, enum ftdi_bits_type bits, enum ftdi_stopbits_type sbit,
                           enum ftdi_parity_type parity) {
  // Passing BREAK_OFF means that this call also ends a break started through
  // ftdi_set_line_property2.
  return ftdi_set_line_property2(ftdi, bits, sbit, parity, BREAK_OFF);
}

int ftdi_set_bitmode(struct ftdi_context* ftdi, unsigned char bitmask, unsigned char mode) {
  return control(ftdi, -2, -1, bitmode_failed, [&](const OpenHandle& h, Clock::time_point now) {
    h.iface->set_bitmode(bitmask, mode, now);
    ftdi->bitbang_mode = mode;
    // Every mode except reset counts as enabled, and ftdi_set_baudrate relies on this flag for its
    // factor of four. It changes only when the request reached the chip.
    ftdi->bitbang_enabled = mode == BITMODE_RESET ? 0 : 1;
  });
}

int ftdi_disable_bitbang(struct ftdi_context* ftdi) {
  return control(ftdi, -2, -1, disable_bitbang_failed, [&](const OpenHandle& h, Clock::time_point now) {
    h.iface->set_bitmode(0, BITMODE_RESET, now);
    // bitbang_mode is left as it was and still names the last mode set through ftdi_set_bitmode.
    ftdi->bitbang_enabled = 0;
  });
}

int ftdi_read_pins(struct ftdi_context* ftdi, unsigned char* pins) {
  return control(ftdi, -2, -1, read_pins_failed, [&](const OpenHandle& h, Clock::time_point now) {
    // Lets the model take in what its peer has sent, so the pins are sampled in their current
    // state.
    h.iface->poll_model(now);
    *pins = h.iface->read_pins(now);
  });
}

int ftdi_set_latency_timer(struct ftdi_context* ftdi, unsigned char latency) {
  // The type already limits the value to 255, so only 0 can be refused. This comes before the
  // device check: 0 gives -1 even on a closed context.
  if (latency < 1) return fail(ftdi, -1, latency_out_of_range);
  return control(ftdi, -3, -2, latency_set_failed,
                 [&](const OpenHandle& h, Clock::time_point now) { h.iface->set_latency(latency, now); });
}

int ftdi_get_latency_timer(struct ftdi_context* ftdi, unsigned char* latency) {
  return control(ftdi, -2, -1, latency_get_failed, [&](const OpenHandle& h, Clock::time_point) {
    *latency = static_cast<unsigned char>(h.iface->latency());
  });
}

int ftdi_setdtr(struct ftdi_context* ftdi, int state) {
  return control(ftdi, -2, -1, dtr_failed, [&](const OpenHandle& h, Clock::time_point now) {
    // The interface takes both lines together, so the current RTS is read back and passed on,
    // under the same lock, to keep it unchanged.
    h.iface->set_modem(state != 0, h.iface->rts(), now);
  });
}

int ftdi_setrts(struct ftdi_context* ftdi, int state) {
  return control(ftdi, -2, -1, rts_failed, [&](const OpenHandle& h, Clock::time_point now) {
    // The counterpart of ftdi_setdtr: DTR is read back and kept.
    h.iface->set_modem(h.iface->dtr(), state != 0, now);
  });
}

int ftdi_setdtr_rts(struct ftdi_context* ftdi, int dtr, int rts) {
  return control(ftdi, -2, -1, dtr_rts_failed, [&](const OpenHandle& h, Clock::time_point now) {
    // Both lines change in one step, without the intermediate state that two separate calls would
    // show the device.
    h.iface->set_modem(dtr != 0, rts != 0, now);
  });
}

int ftdi_setflowctrl(struct ftdi_context* ftdi, int flowctrl) {
  return control(ftdi, -2, -1, flow_control_failed, [&](const OpenHandle& h, Clock::time_point now) {
    // The value is passed on unchecked; an unknown one gives no error at this level.
    h.iface->set_flow_control(flowctrl, now);
  });
}

}  // extern "C"
