// The front end's run: open the image and the link, connect, show the chip, perform the operation
// and the exit steps, with progress reports and cancel points on the way.
#include "flashers/stm32/bootloader/stm32_client.hpp"

#include <cerrno>
#include <cstring>

#include "flashers/stm32/bootloader/stm32_gpio.hpp"
#include "flashers/stm32/bootloader/stm32_image_parser.hpp"
#include "flashers/stm32/bootloader/stm32_link.hpp"
#include "flashers/stm32/bootloader/stm32_protocol.hpp"

namespace {

// Carries out one bootloader operation on an STM32. stm32_client_run fills a Run with a copy of
// the options and a held record, which notes the parser, the link and the target as they are
// acquired, in that order. perform plans a Stm32Range and passes it to the do_ function of the
// operation. After the setup, success, failure and cancellation alike leave through exit_steps,
// which picks GO, the reset or the exit sequence by the result and then calls
// stm32_client_release.
constexpr const char* banner = "kvxboot 1.0\n\n";
constexpr const char* support_line = "https://www.korvex.example/support\n\n";

constexpr const char* msg_parser_init = "%s Parser failed to initialize\n";
constexpr const char* msg_parser_error = "%s ERROR: %s\n";
constexpr const char* msg_using_parser = "Using Parser : %s\n";
constexpr const char* msg_location = "Location     : %#08x\n";
constexpr const char* msg_size = "Size         : %u\n";
constexpr const char* msg_bad_baud = "Unsupported baud rate\n";
constexpr const char* msg_probe_error = "Error probing interface \"%s\"\n";
constexpr const char* msg_cannot_handle = "Cannot handle device \"%s\"\n";
constexpr const char* msg_open_failed = "Failed to open port: %s\n";
constexpr const char* msg_interface = "Interface %s: %s\n";
constexpr const char* msg_enter_sequence = "Failed to send boot enter sequence\n";
constexpr const char* msg_version = "Version      : 0x%02x\n";
constexpr const char* msg_option1 = "Option 1     : 0x%02x\n";
constexpr const char* msg_option2 = "Option 2     : 0x%02x\n";
constexpr const char* msg_device_id = "Device ID    : 0x%04x (%s)\n";
constexpr const char* msg_ram = "- RAM        : Up to %dKiB  (%db reserved by bootloader)\n";
constexpr const char* msg_flash = "- Flash      : Up to %dKiB (size first sector: %dx%d)\n";
constexpr const char* msg_option_ram = "- Option RAM : %db\n";
constexpr const char* msg_system_ram = "- System RAM : %dKiB\n";
constexpr const char* msg_write = "Write to memory\n";
constexpr const char* msg_erasing_memory = "Erasing memory\n";
constexpr const char* msg_erase_failed = "Failed to erase memory\n";
constexpr const char* msg_read_input = "Failed to read input file\n";
constexpr const char* msg_write_failed = "Failed to write memory at address 0x%08x\n";
constexpr const char* msg_verify_read = "Failed to read memory at address 0x%08x\n";
constexpr const char* msg_verify_failed = "Failed to verify at address 0x%08x, expected 0x%02x and found 0x%02x\n";
// The %s takes msg_and_verified or an empty text, so one format serves writes with and without -v.
constexpr const char* msg_wrote = "Wrote %saddress 0x%08x (%.2f%%)\n";
constexpr const char* msg_and_verified = "and verified ";
constexpr const char* msg_done = "Done.\n";
constexpr const char* msg_unprotecting = "Write-unprotecting flash\n";
constexpr const char* msg_protecting = "Read-Protecting flash\n";
constexpr const char* msg_read_unprotecting = "Read-UnProtecting flash\n";
constexpr const char* msg_unprotect_failed = "Failed to write-unprotect flash\n";
constexpr const char* msg_protect_failed = "Failed to read-protect flash\n";
constexpr const char* msg_read_unprotect_failed = "Failed to read-unprotect flash\n";
constexpr const char* msg_erasing_flash = "Erasing flash\n";
constexpr const char* msg_not_page_aligned = "Specified start & length are invalid (must be page aligned)\n";
constexpr const char* msg_crc = "CRC computation\n";
constexpr const char* msg_crc_result = "CRC(0x%08x-0x%08x) = 0x%08x\n";
constexpr const char* msg_crc_failed = "Failed to read CRC\n";
constexpr const char* msg_memory_read = "Memory read\n";
constexpr const char* msg_read_failed = "Failed to read memory at address 0x%08x, target write-protected?\n";
constexpr const char* msg_file_write = "Failed to write data to file\n";
// The leading carriage return redraws the progress in place; the texts of a write end in a newline
// and scroll instead.
constexpr const char* msg_read_progress = "\rRead address 0x%08x (%.2f%%) ";
constexpr const char* msg_starting = "\nStarting execution at address 0x%08x... ";
constexpr const char* msg_go_done = "done.\n";
constexpr const char* msg_go_failed = "failed.\n";
constexpr const char* msg_resetting = "\nResetting device... \n";
constexpr const char* msg_reset_failed = "Reset failed.\n";
constexpr const char* msg_reset_done = "Reset done.\n";
constexpr const char* msg_cancelled = "\nStopped on request, without reset.\n";
constexpr const char* msg_system_error = "%s: %s\n";


// One run: its own copy of the options (the run adjusts the start address and the reset), the
// caller's hooks and what it holds.
struct Run {
  Stm32ClientOptions o;
  const Stm32ClientHooks* hooks;
  // Points to the caller's record when the hooks supply one, else to a local of stm32_client_run.
  Stm32ClientHeld* held;
  std::uint32_t total = 0;  // bytes the progress reports count towards

  const Stm32Console* console() const { return &hooks->console; }
  bool from_stdio() const { return o.filename == "-"; }
};

template <typename... Args>
void print(const Run& r, Stm32ConsoleStream stream, const char* format, Args... args) {
  if constexpr (sizeof...(Args) == 0) {
    stm32_puts(r.console(), stream, format);  // a text without arguments is printed as it is
  } else {
    stm32_print(r.console(), stream, format, args...);
  }
}
template <typename... Args>
void say(const Run& r, const char* format, Args... args) {
  print(r, STM32_CONSOLE_OUTPUT, format, args...);
}
template <typename... Args>
void complain(const Run& r, const char* format, Args... args) {
  print(r, STM32_CONSOLE_ERROR, format, args...);
}

// The record passed to the hook lives on this stack frame, so a hook has to copy what it wants to
// keep. The total is taken from the run at the moment of the call and must therefore be set before
// the reports that count towards it.
void report(const Run& r, Stm32Phase phase, std::uint32_t done, bool cancellable) {
  if (!r.hooks->progress) return;
  const Stm32Progress progress{phase, done, r.total, cancellable};
  r.hooks->progress(r.hooks->context, &progress);
}

// Without a hook the answer is no. Nothing is remembered between calls: the hook is asked afresh
// at each cancel point.
bool stop_requested(const Run& r) { return r.hooks->cancel_requested && r.hooks->cancel_requested(r.hooks->context); }

// Creates the parser and opens the file with it; the parser is held from then on (the exit steps
// close it). Failures are printed, except a file of another kind when `other_kind_is_fine`.
int open_with(Run& r, const ImageParser* parser, bool write, bool other_kind_is_fine) {
  Stm32ClientHeld* h = r.held;
  h->parser_state = parser->create();
  if (!h->parser_state) {
    complain(r, msg_parser_init, parser->name);
    return PARSER_SYSTEM_ERROR;
  }
  // Set before the open is tried, so that the release also closes a parser whose open failed. When
  // create returns null, this line is not reached and there is nothing to close.
  h->parser = parser;
  errno = 0;
  const int result = parser->open(h->parser_state, r.o.filename.c_str(), write);
  // Saved at once, because the printing below can change errno before strerror gets to see it.
  const int error_number = errno;
  if (result == PARSER_OK || (result == PARSER_INVALID_FILE && other_kind_is_fine)) return result;
  complain(r, msg_parser_error, parser->name, image_parser_result_text(result));
  if (result == PARSER_SYSTEM_ERROR) complain(r, msg_system_error, r.o.filename.c_str(), std::strerror(error_number));
  return result;
}

// Opens the write image: Intel HEX unless forced or not a HEX file, else raw binary.
bool open_image(Run& r, std::uint32_t* base, std::uint32_t* size) {
  Stm32ClientHeld* h = r.held;
  if (!r.o.force_binary) {
    // Any result other than success or PARSER_INVALID_FILE ends the run here. A file that the HEX
    // parser takes for its own but cannot use is thus not written to the chip as raw bytes.
    const int result = open_with(r, &hex_parser, false, true);
    if (result != PARSER_OK && result != PARSER_INVALID_FILE) return false;
    // Not Intel HEX: the hex parser goes and the file is read as it is.
    if (result == PARSER_INVALID_FILE) stm32_client_release(h);
  }
  // The release above has set the parser to null, so this opens the binary parser both when it is
  // forced and when the HEX parser declined the file. An accepted HEX file skips the open through
  // the short circuit.
  if (!h->parser && open_with(r, &binary_parser, false, false) != PARSER_OK) return false;
  say(r, msg_using_parser, h->parser->name);
  // The size of a stream is not known beforehand, so base and size keep what the caller put there:
  // 0 and the length option.
  if (!r.from_stdio()) {
    *base = r.o.start_given ? r.o.start_address : h->parser->base(h->parser_state);
    // A base of 0 means that no address is known; the caller then leaves the start to the range
    // planning.
    if (*base) say(r, msg_location, *base);
    *size = r.o.length ? r.o.length : h->parser->size(h->parser_state);
    say(r, msg_size, *size);
  }
  return true;
}

// Offers the device name to the FTDI driver, then to I2C. STM32_LINK_NO_DEVICE passes on quietly,
// as the name may belong to the next driver. Other failures are printed, but the loop still goes
// on, and the last two errors appear when no driver has opened the device.
bool open_link(Run& r) {
  Stm32ClientHeld* h = r.held;
  const Stm32LinkOptions link_options{r.o.device.c_str(), stm32_baud_index(r.o.baud_rate), r.o.serial_mode,
                                      r.o.bus_address,    r.o.rx_frame_max,                r.o.tx_frame_max};
  const Stm32Link drivers[] = {stm32_link_serial_ftdi(), stm32_link_i2c()};
  for (const Stm32Link& driver : drivers) {
    // The driver is copied into the held record before the open, so that the open works on the
    // very object whose address the target gets later. link_open follows only on success, which
    // keeps the release from closing a link that never opened.
    h->link = driver;
    h->link.console = r.console();
    const int result = h->link.open(&h->link, &link_options);
    if (result == STM32_LINK_OK) {
      h->link_open = true;
      return true;
    }
    if (result == STM32_LINK_NO_DEVICE) continue;
    if (result == STM32_LINK_BAD_BAUD) complain(r, msg_bad_baud);
    complain(r, msg_probe_error, driver.name);
  }
  complain(r, msg_cannot_handle, r.o.device.c_str());
  complain(r, msg_open_failed, r.o.device.c_str());
  return false;
}

void print_chip(const Run& r) {
  const Stm32Target* t = r.held->target;
  const Stm32DeviceInfo* dev = t->dev;
  say(r, msg_version, t->bl_version);
  if (r.held->link.flags & STM32_LINK_OPTION_BYTES) {
    say(r, msg_option1, t->option1);
    say(r, msg_option2, t->option2);
  }
  say(r, msg_device_id, t->pid, dev->name);
  // The RAM size counts from the base and includes the reserved part. With ram_start 0x200 and
  // ram_end 0x5000 above STM32_RAM_BASE, this prints 20KiB with 512b reserved.
  say(r, msg_ram, static_cast<int>((dev->ram_end - STM32_RAM_BASE) / 1024), static_cast<int>(dev->ram_start - STM32_RAM_BASE));
  say(r, msg_flash, static_cast<int>((dev->flash_end - dev->flash_start) / 1024), dev->pages_per_sector,
      static_cast<int>(dev->page_sizes[0]));
  // option_end is the address of the last byte, hence the + 1: an end 15 above the start gives
  // 16b.
  say(r, msg_option_ram, static_cast<int>(dev->option_end - dev->option_start + 1));
  say(r, msg_system_ram, static_cast<int>((dev->system_end - dev->system_start) / 1024));
}

// Writes one block and, with -v, reads it back, rewriting it up to the retry count. `done` is the
// count of image bytes behind the block once it is through. Each phase is reported as it begins, so
// that a failure belongs to the phase last reported.
bool write_block(const Run& r, std::uint32_t address, const std::uint8_t* data, unsigned length, unsigned verify_block,
                 std::uint32_t done) {
  Stm32Target* t = r.held->target;
  for (int attempt = 0;; ++attempt) {
    report(r, STM32_PHASE_WRITING, done - length, true);
    // A write or read command that fails ends the block at once. Another attempt is made just for
    // data that reads back differently.
    if (stm32_write_memory(t, address, data, length) != STM32_OK) {
      complain(r, msg_write_failed, address);
      return false;
    }
    if (!r.o.verify) {
      report(r, STM32_PHASE_WRITING, done, true);
      return true;
    }
    report(r, STM32_PHASE_VERIFYING, done - length, true);
    std::uint8_t back[STM32_MAX_TRANSFER];
    // Read frames may be smaller than write frames, so the block is read back in pieces: 256 bytes
    // with a verify_block of 100 come as 100, 100 and 56. The caller keeps length within
    // STM32_MAX_TRANSFER, the size of the buffer.
    for (unsigned offset = 0; offset < length; offset += verify_block) {
      const unsigned n = length - offset < verify_block ? length - offset : verify_block;
      if (stm32_read_memory(t, address + offset, back + offset, n) != STM32_OK) {
        complain(r, msg_verify_read, address + offset);
        return false;
      }
    }
    // Ends as the index of the first differing byte, or as length when the whole block matches;
    // the error text below uses it for the address and both values.
    unsigned differs = 0;
    while (differs < length && back[differs] == data[differs]) ++differs;
    if (differs == length) {
      report(r, STM32_PHASE_VERIFYING, done, true);
      return true;
    }
    // Attempts count from 0, so 10 retries allow 11 writes in all and 0 retries allow one.
    if (attempt >= r.o.retries) {
      complain(r, msg_verify_failed, address + differs, data[differs], back[differs]);
      return false;
    }
  }
}

int do_write(Run& r, const Stm32Range& range, std::uint32_t length) {
  Stm32ClientHeld* h = r.held;
  say(r, msg_write);
  // Two bytes of a write frame go to the length and the checksum, and the rest is rounded down to
  // whole 4-byte words: 258 gives 256, 20 gives 16 and 6 gives 4. Below 6 the block would be 0 and
  // no data could be moved, so tx_frame_max must be at least 6.
  const unsigned block = static_cast<unsigned>((r.o.tx_frame_max - 2) / 4 * 4);
  const unsigned verify_block =
      block < static_cast<unsigned>(r.o.rx_frame_max) ? block : static_cast<unsigned>(r.o.rx_frame_max);
  // From standard input the length is unknown: the range's end bounds the data.
  const std::uint32_t total = r.from_stdio() ? range.end - range.start : length;
  r.total = total;
  // A count of 0 skips the erase command even when erase is set, and the write goes straight on.
  if (range.erase && range.erase_count != 0) {
    say(r, msg_erasing_memory);
    // One erase runs to its end; a cancel request made meanwhile is seen right after it.
    report(r, STM32_PHASE_ERASING, 0, true);
    if (stm32_erase_pages(h->target, range.first_page, range.erase_count) != STM32_OK) {
      complain(r, msg_erase_failed);
      return STM32_CLIENT_FAILED;
    }
    report(r, STM32_PHASE_ERASING, total, true);
    if (stop_requested(r)) return STM32_CLIENT_CANCELLED;
  }
  std::uint32_t address = range.start;
  std::uint32_t offset = 0;
  std::uint8_t buffer[STM32_MAX_TRANSFER];
  // Two limits apply: the address stays inside the range and the offset inside the data. want
  // becomes the smallest of the space left, the data left and the block, so 600 bytes in blocks of
  // 256 go out as 256, 256 and 88.
  while (address < range.end && offset < total) {
    unsigned want = range.end - address;
    if (total - offset < want) want = total - offset;
    if (block < want) want = block;
    unsigned got = want;
    const int result = h->parser->read(h->parser_state, buffer, &got);
    if (result != PARSER_OK) {
      complain(r, msg_parser_error, h->parser->name, image_parser_result_text(result));
      return STM32_CLIENT_FAILED;
    }
    if (got == 0) {
      // A stream without more data has simply ended, which counts as success. A file still owes
      // bytes at this point, because its total came from its size or from the length option.
      if (r.from_stdio()) break;
      complain(r, msg_read_input);
      return STM32_CLIENT_FAILED;
    }
    if (!write_block(r, address, buffer, got, verify_block, offset + got)) return STM32_CLIENT_FAILED;
    address += got;
    offset += got;
    // The address has already moved on, so the text names the first byte behind the block: 256
    // bytes written at 0x08000000 print 0x08000100.
    say(r, msg_wrote, r.o.verify ? msg_and_verified : "", address,
        static_cast<double>(100.0f * static_cast<float>(offset) / static_cast<float>(total)));
    // Whatever was written so far can be erased and written again: a good place to stop.
    if (stop_requested(r)) return STM32_CLIENT_CANCELLED;
    // A block shorter than asked for is taken as the end of the input, so no further read is
    // tried.
    if (got < want) break;
  }
  say(r, msg_done);
  return STM32_CLIENT_OK;
}

int do_read(Run& r, const Stm32Range& range) {
  say(r, msg_memory_read);
  // The output file is opened only now, after connecting and planning, so a run that fails earlier
  // does not touch it. The held parser is closed by the exit steps, also after a failed or
  // cancelled read.
  if (open_with(r, &binary_parser, true, false) != PARSER_OK) return STM32_CLIENT_FAILED;
  Stm32ClientHeld* h = r.held;
  // Set before the loop, which divides by it; the loop body runs only when start lies below end,
  // so it is not zero there.
  r.total = range.end - range.start;
  std::uint8_t buffer[STM32_MAX_TRANSFER];
  for (std::uint32_t address = range.start; address < range.end;) {
    std::uint32_t n = range.end - address;
    if (n > static_cast<std::uint32_t>(r.o.rx_frame_max)) n = static_cast<std::uint32_t>(r.o.rx_frame_max);
    if (stm32_read_memory(h->target, address, buffer, n) != STM32_OK) {
      complain(r, msg_read_failed, address);
      return STM32_CLIENT_FAILED;
    }
    if (h->parser->write(h->parser_state, buffer, n) != PARSER_OK) {
      complain(r, msg_file_write);
      return STM32_CLIENT_FAILED;
    }
    address += n;
    say(r, msg_read_progress, address,
        static_cast<double>(100.0f * static_cast<float>(address - range.start) / static_cast<float>(r.total)));
    report(r, STM32_PHASE_READING, address - range.start, true);
    if (stop_requested(r)) return STM32_CLIENT_CANCELLED;
  }
  say(r, msg_done);
  return STM32_CLIENT_OK;
}

int do_erase(const Run& r, const Stm32Range& range) {
  say(r, msg_erasing_flash);
  Stm32Target* t = r.held->target;
  const Stm32DeviceInfo* dev = t->dev;
  // Erasing works on whole pages, so a range that ends inside a page would lose data beyond its
  // end. With 1 KiB pages from 0x08000000, a plan of two pages ends at 0x08000800, and a range
  // ending at 0x08000600 is refused. A mass erase has no page bounds to compare.
  if (range.erase_count != STM32_MASS_ERASE &&
      (range.start != page_to_address(dev, range.first_page) ||
       range.end != page_to_address(dev, range.first_page + range.erase_count))) {
    complain(r, msg_not_page_aligned);
    return STM32_CLIENT_FAILED;
  }
  if (stm32_erase_pages(t, range.first_page, range.erase_count) != STM32_OK) {
    complain(r, msg_erase_failed);
    return STM32_CLIENT_FAILED;
  }
  return STM32_CLIENT_OK;
}

int do_protection(Run& r, int (*operation)(Stm32Target*), const char* doing, const char* failed) {
  say(r, doing);
  // These bootloader commands make the chip reset itself when they complete, so the reset command
  // of the exit steps is dropped. This happens before the outcome is known and so holds for a
  // failure too.
  r.o.reset = false;
  if (operation(r.held->target) == STM32_OK) return STM32_CLIENT_OK;
  complain(r, failed);
  return STM32_CLIENT_FAILED;
}

int do_crc(const Run& r, const Stm32Range& range) {
  say(r, msg_crc);
  std::uint32_t crc = 0;
  if (stm32_crc_memory(r.held->target, range.start, range.end - range.start, &crc) != STM32_OK) {
    complain(r, msg_crc_failed);
    return STM32_CLIENT_FAILED;
  }
  // The second address is exclusive: it is the one just behind the last byte of the CRC.
  say(r, msg_crc_result, range.start, range.end, crc);
  return STM32_CLIENT_OK;
}

int perform(Run& r, std::uint32_t length) {
  Stm32Range range;
  // Planning comes before every operation, including the protection commands and STM32_OP_NONE, so
  // options that give no valid range stop the run before the chip is changed.
  if (stm32_plan_range(r.held->target->dev, &r.o, length, &range, r.console()) != 0) return STM32_CLIENT_FAILED;
  switch (r.o.operation) {
    case STM32_OP_WRITE: return do_write(r, range, length);
    case STM32_OP_READ: return do_read(r, range);
    case STM32_OP_ERASE: return do_erase(r, range);
    case STM32_OP_CRC: return do_crc(r, range);
    case STM32_OP_WRITE_UNPROTECT: return do_protection(r, stm32_write_unprotect, msg_unprotecting, msg_unprotect_failed);
    case STM32_OP_READ_PROTECT: return do_protection(r, stm32_readout_protect, msg_protecting, msg_protect_failed);
    case STM32_OP_READ_UNPROTECT:
      return do_protection(r, stm32_readout_unprotect, msg_read_unprotecting, msg_read_unprotect_failed);
    case STM32_OP_NONE: return STM32_CLIENT_OK;
  }
  // Reached only by a value that is none of the enumerators, which an enum with a fixed int type
  // can hold; it is treated like STM32_OP_NONE.
  return STM32_CLIENT_OK;
}

// GO, the reset and the exit sequence, then everything is let go. A cancelled run skips the first
// three: the chip stays in its bootloader, ready to be written again.
int exit_steps(Run& r, int result) {
  Stm32ClientHeld* h = r.held;
  const char* gpio = r.o.gpio.c_str();
  const bool has_exit_sequence = std::strchr(gpio, ':') != nullptr;
  if (result == STM32_CLIENT_CANCELLED) {
    say(r, msg_cancelled);
    stm32_client_release(h);
    say(r, "\n");
    return result;
  }
  const bool go = h->target && r.o.exec_given && result == STM32_CLIENT_OK;
  // The exit sequence needs just the open link, so it can reset a chip that never answered. The
  // reset command goes through the bootloader and needs a connected target.
  const bool can_reset = has_exit_sequence ? h->link_open : h->target != nullptr;
  // Reported only after success: following a failure, the phase reported last has to remain the
  // one that failed.
  if (result == STM32_CLIENT_OK && (go || (r.o.reset && can_reset) || (has_exit_sequence && h->link_open))) {
    report(r, STM32_PHASE_RESETTING, r.total, false);
  }
  if (go) {
    // An address of 0 stands for the start of the flash of the connected chip.
    const std::uint32_t address = r.o.exec_address ? r.o.exec_address : h->target->dev->flash_start;
    say(r, msg_starting, address);
    if (stm32_go(h->target, address) == STM32_OK) {
      say(r, msg_go_done);
      // The application is running now and the bootloader no longer answers, so the reset is
      // dropped. After a refused GO the option stays as it was, and a requested reset still
      // follows.
      r.o.reset = false;
    } else {
      say(r, msg_go_failed);
    }
  }
  if (r.o.reset && can_reset) {
    say(r, msg_resetting);
    // A given exit sequence replaces the reset command. Without -R, or after a successful GO, the
    // sequence still runs through the branch below, just without the reset messages.
    if ((has_exit_sequence ? run_exit_sequence(&h->link, gpio) : stm32_reset(h->target)) != 0) {
      complain(r, msg_reset_failed);
      result = STM32_CLIENT_FAILED;
    } else {
      say(r, msg_reset_done);
    }
  } else if (has_exit_sequence && h->link_open && run_exit_sequence(&h->link, gpio) != 0) {
    result = STM32_CLIENT_FAILED;
  }
  // Comes after the exit sequence and the reset, since both still need the open link.
  stm32_client_release(h);
  say(r, "\n");
  return result;
}

}  // namespace

// Closes in reverse order of dependence: the target was connected through the link and goes before
// it. Each member is cleared once it is let go, so a second call does nothing, and open_image can
// use this to drop the HEX parser before the link exists.
void stm32_client_release(Stm32ClientHeld* held) {
  if (held->parser && held->parser_state) held->parser->close(held->parser_state);
  held->parser = nullptr;
  held->parser_state = nullptr;
  if (held->target) stm32_release(held->target);
  held->target = nullptr;
  if (held->link_open) held->link.close(&held->link);
  held->link_open = false;
}

int stm32_client_run(const Stm32ClientOptions* options, const Stm32ClientHooks* hooks) {
  const Stm32ClientHooks no_hooks;
  if (!hooks) hooks = &no_hooks;
  Stm32ClientHeld own;
  Run r{*options, hooks, hooks->held ? hooks->held : &own};
  *r.held = Stm32ClientHeld{};
  Stm32ClientHeld* h = r.held;
  say(r, banner);
  say(r, support_line);
  if (stop_requested(r)) return exit_steps(r, STM32_CLIENT_CANCELLED);

  // For a write, open_image replaces this with the file size unless a length was given. From
  // standard input it stays as given, and 0 means unknown.
  std::uint32_t length = r.o.length;
  std::uint32_t base = 0;
  if (r.o.operation == STM32_OP_WRITE) {
    if (!open_image(r, &base, &length)) return exit_steps(r, STM32_CLIENT_FAILED);
    // An address found in the image serves as if it had been given with -S, but an explicit start
    // wins.
    if (!r.o.start_given && base != 0) {
      r.o.start_given = true;
      r.o.start_address = base;
    }
    r.total = length;
  }
  // The image is opened before this point, so an unusable file ends the run while the chip is
  // still left alone.
  report(r, STM32_PHASE_CONNECTING, 0, true);
  if (!open_link(r)) return exit_steps(r, STM32_CLIENT_FAILED);
  say(r, msg_interface, h->link.name, h->link.configuration(&h->link));
  // With -c the bootloader is already in conversation: neither the entry sequence nor the
  // synchronisation of stm32_connect may run again.
  if (!r.o.no_init && run_entry_sequence(&h->link, r.o.gpio.c_str()) != 0) {
    complain(r, msg_enter_sequence);
    return exit_steps(r, STM32_CLIENT_FAILED);
  }
  h->link.flush(&h->link);
  // The target is built on the address of the held link, so the record must stay in place until
  // the release.
  h->target = stm32_connect(&h->link, !r.o.no_init);
  if (!h->target) return exit_steps(r, STM32_CLIENT_FAILED);
  print_chip(r);
  // The chip is identified and still untouched.
  if (stop_requested(r)) return exit_steps(r, STM32_CLIENT_CANCELLED);
  return exit_steps(r, perform(r, length));
}
