// Link driver "serial_ftdi": the bootloader's UART through an FTDI USB chip, driven with libftdi.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <ftdi.h>

#include "devices/ftdi/ftdi_helpers.hpp"
#include "flashers/stm32/bootloader/stm32_link.hpp"

namespace {

// Given afresh to each ftdi_read_with_budget call, so a reply that arrives in several parts can
// take longer than this in total.
constexpr int read_budget_ms = 5000;
// While the link is open the chip hands over what it has after 1 ms instead of its default 16 ms:
// every acknowledgement would otherwise wait out a whole latency period.
constexpr unsigned char default_link_latency_ms = 1;
// Shared by the whole process and read while a device is being opened: a change affects later
// opens, not a link that is already open.
unsigned char g_link_latency_ms = default_link_latency_ms;
// A six-digit rate with its mode fills this exactly, as in "115200 8E1"; SerialState adds one byte
// for the terminator.
constexpr std::size_t config_text_max = 10;

constexpr const char* msg_invalid_device = "invalid device string\n";
constexpr const char* msg_interface = "Error setting interface %d\n";
constexpr const char* msg_open = "Error opening USB device\n";
constexpr const char* msg_reset = "Error: Failed to reset FTDI USB device\n";
constexpr const char* msg_purge = "Failed to purge buffers on FTDI USB device\n";
constexpr const char* msg_baud = "Failed to set baud rate\n";
constexpr const char* msg_line = "Failed to set line properties\n";
constexpr const char* config_format = "%u %d%c%d";

struct SerialState {
  ftdi_context* ftdi = nullptr;
  unsigned char saved_latency = 0;
  // Set only once the chip's own value has been read, so that close_device does not write back a
  // value that was never fetched.
  bool latency_saved = false;
  char config[config_text_max + 1] = {};
};

SerialState* state_of(Stm32Link* link) { return static_cast<SerialState*>(link->state); }

// Parses one number of the device name (0x hexadecimal, leading 0 octal); advances `text`.
bool parse_number(const char*& text, long& value) {
  char* end = nullptr;
  errno = 0;
  value = std::strtol(text, &end, 0);
  // On failure `text` stays where it was, which lets the caller see the unparsed rest of the name.
  if (end == text || errno != 0 || value < 0) return false;
  text = end;
  return true;
}

// vendor:product[:interface[:index]] or vendor:product:interface/location.
int open_device(Stm32Link* link, SerialState* s, const char* name) {
  // Interface and index stay 0 when the name leaves them out.
  long numbers[4] = {0, 0, 0, 0};
  int count = 0;
  const char* p = name;
  const char* location = nullptr;
  // For "1:2:3/loc" the loop stores 1, 2 and 3, then finds the slash with count 3 and sets
  // location to "loc". For "1:2" it stops at the terminator with count 2.
  while (count < 4 && parse_number(p, numbers[count])) {
    ++count;
    if (*p == ':' && count < 4) {
      ++p;
      continue;
    }
    if (*p == '/' && count == 3) location = p + 1;
    break;
  }
  const bool complete = location != nullptr || *p == '\0';
  // "1:2x" fails for its leftover text and "1:2:" for its trailing colon. The count is tested
  // first, so p[-1] is not read for an empty name, where p is still at the start.
  if (count < 2 || !complete || (location == nullptr && p[-1] == ':')) {
    stm32_puts(link->console, STM32_CONSOLE_ERROR, msg_invalid_device);
    return STM32_LINK_ERROR;
  }
  s->ftdi = ftdi_new();
  if (!s->ftdi) return STM32_LINK_ERROR;
  // libftdi detaches the kernel's serial driver when it opens the device and attaches it again on
  // close, so the mode has to be set before the open.
  s->ftdi->module_detach_mode = AUTO_DETACH_REATACH_SIO_MODULE;
  // The interface must also be chosen before the open; libftdi refuses to change it on an open
  // device.
  if (ftdi_set_interface(s->ftdi, static_cast<ftdi_interface>(numbers[2])) < 0) {
    stm32_print(link->console, STM32_CONSOLE_ERROR, msg_interface, 0);
    ftdi_free(s->ftdi);
    s->ftdi = nullptr;
    return STM32_LINK_ERROR;
  }
  const int vid = static_cast<int>(numbers[0]);
  const int pid = static_cast<int>(numbers[1]);
  // An empty location after the slash falls back to opening by index, which is then 0 because the
  // name had no fourth number.
  const int opened = location != nullptr && *location != '\0'
                         ? ftdi_open_by_key(s->ftdi, vid, pid, location)
                         : ftdi_usb_open_desc_index(s->ftdi, vid, pid, nullptr, nullptr, static_cast<unsigned>(numbers[3]));
  if (opened < 0) {
    stm32_puts(link->console, STM32_CONSOLE_ERROR, msg_open);
    ftdi_free(s->ftdi);
    s->ftdi = nullptr;
    return STM32_LINK_ERROR;
  }
  // The old value is fetched before the new one is set, so closing can restore it. If it cannot be
  // read, the timer is left alone; a failure here does not fail the open.
  if (g_link_latency_ms != 0 && ftdi_get_latency_timer(s->ftdi, &s->saved_latency) == 0) {
    s->latency_saved = true;
    ftdi_set_latency_timer(s->ftdi, g_link_latency_ms);
  }
  return STM32_LINK_OK;
}

// The latency goes back while the USB handle is still open, then the handle is closed and the
// context freed. The null pointer makes a repeated call return at once.
void close_device(SerialState* s) {
  if (!s->ftdi) return;
  if (s->latency_saved) ftdi_set_latency_timer(s->ftdi, s->saved_latency);
  ftdi_usb_close(s->ftdi);
  ftdi_free(s->ftdi);
  s->ftdi = nullptr;
}

// Ends a half-finished open after the device was opened. The message also picks the result: null
// gives STM32_LINK_BAD_BAUD, any other pointer gives STM32_LINK_ERROR.
int fail_closed(Stm32Link* link, const char* message) {
  if (message) stm32_puts(link->console, STM32_CONSOLE_ERROR, message);
  close_device(state_of(link));
  delete state_of(link);
  link->state = nullptr;
  return message ? STM32_LINK_ERROR : STM32_LINK_BAD_BAUD;
}

int serial_open(Stm32Link* link, const Stm32LinkOptions* options) {
  const char* mode = options->serial_mode;
  // These checks come before the allocation, so they can return without cleanup.
  if (options->baud_index == STM32_BAUD_INVALID) return STM32_LINK_BAD_BAUD;
  // With STM32_BAUD_NONE the mode string is not examined, the line settings are not touched and
  // the configuration text stays empty.
  const bool configure = options->baud_index != STM32_BAUD_NONE;
  int bits = 0;
  char parity = 0;
  int stop = 0;
  if (configure) {
    // The length is checked before the characters are indexed. "8e1" becomes 8 bits, parity 'E'
    // and 1 stop bit.
    if (!mode || std::strlen(mode) != 3 || mode[0] < '5' || mode[0] > '8' || (mode[2] != '1' && mode[2] != '2')) {
      return STM32_LINK_ERROR;
    }
    bits = mode[0] - '0';
    stop = mode[2] - '0';
    switch (mode[1]) {
      case 'n': case 'N': parity = 'N'; break;
      case 'e': case 'E': parity = 'E'; break;
      case 'o': case 'O': parity = 'O'; break;
      default: return STM32_LINK_ERROR;
    }
  }
  auto* s = new SerialState;
  // Attached before the device is opened because fail_closed finds the state through the link.
  // When open_device fails it has already freed its context, so only the state is left to delete.
  link->state = s;
  if (open_device(link, s, options->device) != STM32_LINK_OK) {
    delete s;
    link->state = nullptr;
    return STM32_LINK_ERROR;
  }
  if (!configure) return STM32_LINK_OK;
  const int index = options->baud_index;
  // 1800 is in the shared table but this driver refuses it, with the same result as an index
  // outside the table.
  if (index < 0 || index >= STM32_BAUD_COUNT || stm32_baud_rates[index] == 1800) return fail_closed(link, nullptr);
  const int rate = stm32_baud_rates[index];
  // libftdi's line setting takes 7 or 8 data bits, so modes with 5 or 6 pass the syntax check
  // above and are turned down here.
  if (bits < 7) return fail_closed(link, "");
  // Reset and flush come before the rate and line format, so old bytes are dropped before the
  // first exchange.
  if (ftdi_usb_reset(s->ftdi) < 0) return fail_closed(link, msg_reset);
  if (ftdi_tcioflush(s->ftdi) < 0) return fail_closed(link, msg_purge);
  if (ftdi_set_baudrate(s->ftdi, rate) < 0) return fail_closed(link, msg_baud);
  const ftdi_parity_type ftdi_parity = parity == 'E' ? EVEN : parity == 'O' ? ODD : NONE;
  if (ftdi_set_line_property(s->ftdi, bits == 8 ? BITS_8 : BITS_7, stop == 2 ? STOP_BIT_2 : STOP_BIT_1, ftdi_parity) < 0) {
    return fail_closed(link, msg_line);
  }
  std::snprintf(s->config, sizeof s->config, config_format, static_cast<unsigned>(rate), bits, parity, stop);
  return STM32_LINK_OK;
}

int serial_close(Stm32Link* link) {
  if (SerialState* s = state_of(link)) {
    close_device(s);
    delete s;
    link->state = nullptr;
  }
  return STM32_LINK_OK;
}

int serial_flush(Stm32Link* link) {
  return ftdi_tcioflush(state_of(link)->ftdi) < 0 ? STM32_LINK_ERROR : STM32_LINK_OK;
}

int serial_read(Stm32Link* link, std::uint8_t* data, std::size_t length) {
  std::size_t done = 0;
  // Parts are collected until the full length is there. A timeout midway loses the bytes already
  // taken, so repeating a read suits one-byte reads such as the acknowledgement wait.
  while (done < length) {
    const int got = ftdi_read_with_budget(state_of(link)->ftdi, data + done, static_cast<int>(length - done), read_budget_ms);
    if (got < 0) return STM32_LINK_ERROR;
    if (got == 0) return STM32_LINK_TIMEOUT;
    done += static_cast<std::size_t>(got);
  }
  return STM32_LINK_OK;
}

int serial_write(Stm32Link* link, const std::uint8_t* data, std::size_t length) {
  std::size_t done = 0;
  while (done < length) {
    const int sent = ftdi_write_data(state_of(link)->ftdi, data + done, static_cast<int>(length - done));
    // A count of zero is treated as a failure; otherwise the loop could spin without progress.
    if (sent <= 0) return STM32_LINK_ERROR;
    done += static_cast<std::size_t>(sent);
  }
  return STM32_LINK_OK;
}

int serial_set_signal(Stm32Link* link, int signal, int level) {
  ftdi_context* ftdi = state_of(link)->ftdi;
  switch (signal) {
    case STM32_SIGNAL_RTS: return ftdi_setrts(ftdi, level) < 0 ? STM32_LINK_ERROR : STM32_LINK_OK;
    case STM32_SIGNAL_DTR: return ftdi_setdtr(ftdi, level) < 0 ? STM32_LINK_ERROR : STM32_LINK_OK;
    case STM32_SIGNAL_BREAK: return STM32_LINK_OK;
    default: return STM32_LINK_ERROR;
  }
}

const char* serial_configuration(Stm32Link* link) { return state_of(link) ? state_of(link)->config : ""; }

}  // namespace

void stm32_serial_ftdi_set_latency(unsigned char ms) { g_link_latency_ms = ms; }

// The reply-length table is null because the byte-stream flag makes the protocol read the
// announced length first. The retry flag lets acknowledgement waits run past one read budget.
Stm32Link stm32_link_serial_ftdi() {
  return Stm32Link{"serial_ftdi",
                   STM32_LINK_BYTE_STREAM | STM32_LINK_OPTION_BYTES | STM32_LINK_NEEDS_SYNC | STM32_LINK_RETRY_READ,
                   serial_open, serial_close, serial_flush, serial_read, serial_write, serial_set_signal,
                   serial_configuration, nullptr, nullptr, nullptr};
}
