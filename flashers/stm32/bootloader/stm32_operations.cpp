// The long operations of the STM32 bootloader protocol: erase, protection commands, running code
// (the reset stubs) and the CRC.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "flashers/stm32/bootloader/stm32_protocol.hpp"

namespace {

constexpr std::uint32_t max_page_number = 0xFFFF;
// Longer ranges are split into commands of at most this many pages; with two-byte page numbers the
// largest frame buffer is 2 * 512 + 1 = 1025 bytes.
constexpr std::uint32_t max_pages_per_erase = 511;
// Multiplied by the chunk size: 10 pages get a deadline of 50 seconds. It matters only on links
// that may repeat a timed-out read.
constexpr unsigned erase_seconds_per_page = 5;
constexpr unsigned mass_erase_seconds = 35;
constexpr std::uint8_t erase_plain = 0x43;
constexpr std::uint8_t erase_no_stretch = 0x45;
constexpr std::uint32_t stub_stack_pointer = 0x20002000;

constexpr const char* msg_no_erase = "Error: ERASE command not implemented in bootloader.\n";
constexpr const char* msg_page_range =
    "Error: cannot erase %u pages from page %u, ERASE numbers pages up to 0xffff only\n";
constexpr const char* msg_mass_init = "Can't initiate chip mass erase!\n";
constexpr const char* msg_mass_write = "Mass erase error.\n";
constexpr const char* msg_mass_failed = "Mass erase failed. Try specifying the number of pages to be erased.\n";
constexpr const char* msg_page_init = "Can't initiate chip page erase!\n";
constexpr const char* msg_count_send = "Erase failed sending number of pages.";
constexpr const char* msg_count_ack = "Erase failed, no ack after number of pages.";
constexpr const char* msg_list_send = "Erase failed sending list of pages.\n";
constexpr const char* msg_erase_failed = "Erase failed.\n";
constexpr const char* msg_ext_count_send = "Extended erase failed sending number of pages.";
constexpr const char* msg_ext_count_ack = "Extended erase failed, no ack after number of pages.";
constexpr const char* msg_ext_list_send = "Extended erase failed sending list of pages.\n";
constexpr const char* msg_ext_failed = "Extended erase failed. Check the maximum pages your device supports.\n";
constexpr const char* msg_code_align = "Error: code address must be 4 byte aligned\n";
constexpr const char* msg_no_reset_ram = "Error: %s has no RAM for the reset code, reset it by its reset line\n";
constexpr const char* msg_crc_align = "Start and end addresses must be 4 byte aligned\n";
constexpr const char* msg_crc_read = "Failed to read memory at address 0x%08x, target write-protected?\n";
constexpr const char* msg_crc_progress = "\rCRC address 0x%08x (%.2f%%) ";
constexpr const char* msg_done = "Done.\n";

// The reset stubs: ARM Thumb code run from the first program RAM address.
constexpr std::uint8_t stub_system_reset[] = {0x01, 0x49, 0x02, 0x4A, 0x0A, 0x60, 0xFE, 0xE7,
                                              0x0C, 0xED, 0x00, 0xE0, 0x04, 0x00, 0xFA, 0x05};
constexpr std::uint8_t stub_option_reload[] = {0x01, 0x49, 0x02, 0x4A, 0x0A, 0x60, 0xFE, 0xE7,
                                               0x10, 0x20, 0x02, 0x40, 0x00, 0x20, 0x00, 0x00};
constexpr std::uint8_t stub_flash_empty[] = {
    0x08, 0x48, 0x00, 0x68, 0x01, 0x30, 0x41, 0x1E, 0x88, 0x41, 0x07, 0x49, 0x07, 0x4A, 0x0B, 0x68,
    0x13, 0x40, 0x5C, 0x1E, 0xA3, 0x41, 0x98, 0x42, 0x00, 0xD1, 0x0A, 0x60, 0x04, 0x48, 0x05, 0x49,
    0x01, 0x60, 0xFE, 0xE7, 0x00, 0x00, 0x00, 0x08, 0x10, 0x20, 0x02, 0x40, 0x00, 0x00, 0x02, 0x00,
    0x0C, 0xED, 0x00, 0xE0, 0x04, 0x00, 0xFA, 0x05};

// What tells one protection command from another, so that protection() can run all three. `slot`
// indexes the target's command table. When the target's code equals `no_stretch_code`, a lost
// acknowledgement does not bring up the Attention notice.
struct Protection {
  int slot;
  const char* name;             // in the Attention notice
  const char* not_offered;
  const char* refused;
  unsigned deadline_s;
  std::uint8_t no_stretch_code;
};

constexpr Protection write_unprotect{STM32_CMD_WRITE_UNPROTECT, "WRITE UNPROTECT",
                                     "Error: WRITE UNPROTECT command not implemented in bootloader.\n",
                                     "Error: Failed to WRITE UNPROTECT\n", 1, 0x74};
constexpr Protection readout_protect{STM32_CMD_READOUT_PROTECT, "READOUT PROTECT",
                                     "Error: READOUT PROTECT command not implemented in bootloader.\n",
                                     "Error: Failed to READOUT PROTECT\n", 1, 0x83};
// Removing readout protection makes the chip erase its flash, hence a deadline as long as that of
// a mass erase.
constexpr Protection readout_unprotect{STM32_CMD_READOUT_UNPROTECT, "READOUT UNPROTECT",
                                       "Error: READOUT UNPROTECT command not implemented in bootloader.\n",
                                       "Error: Failed to READOUT UNPROTECT\n", 35, 0x93};

bool stretching(const Stm32Target* t) { return (t->link->flags & STM32_LINK_STRETCHING) != 0; }
bool count_first(const Stm32Target* t) { return (t->link->flags & STM32_LINK_ERASE_COUNT_FIRST) != 0; }
int link_write(Stm32Target* t, const std::uint8_t* data, std::size_t n) { return t->link->write(t->link, data, n); }

// The protocol's frame checksum: bytes 0x04, 0x05 and 0x06 give 0x07.
std::uint8_t xor_of(const std::uint8_t* data, std::size_t n) {
  std::uint8_t x = 0;
  for (std::size_t i = 0; i < n; ++i) x = static_cast<std::uint8_t>(x ^ data[i]);
  return x;
}

// Runs a command that has no arguments but two acknowledgements: stm32_send_command takes the one
// for the command, and the wait below takes the one for the finished operation. STM32_NOT_OFFERED
// is kept apart from STM32_FAIL so the caller can tell a missing command from a failed one.
int protection(Stm32Target* t, const Protection& p) {
  const std::uint8_t code = t->cmd[p.slot];
  if (code == STM32_CMD_NONE) {
    stm32_puts(t->link->console, STM32_CONSOLE_ERROR, p.not_offered);
    return STM32_NOT_OFFERED;
  }
  if (stm32_send_command(t, code, 0) != STM32_OK) return STM32_FAIL;
  const int ack = stm32_wait_ack(t, p.deadline_s);
  if (ack == STM32_OK) return STM32_OK;
  // A NACK is a definite refusal. Any other failure leaves open whether the operation ran, so a
  // stretching link prints the notice instead, unless the code is the no-stretch one.
  if (ack == STM32_NACK) {
    stm32_puts(t->link->console, STM32_CONSOLE_ERROR, p.refused);
  } else if (stretching(t) && code != p.no_stretch_code) {
    stm32_print_attention(t, p.name);
  }
  return STM32_FAIL;
}

int mass_erase(Stm32Target* t) {
  const std::uint8_t code = t->cmd[STM32_CMD_ERASE];
  if (stm32_send_command(t, code, 0) != STM32_OK) {
    stm32_puts(t->link->console, STM32_CONSOLE_ERROR, msg_mass_init);
    return STM32_FAIL;
  }
  // The plain command wants 0xFF and its complement 0x00, the same shape as a command frame, so
  // stm32_send_command sends it and waits out the erase.
  if (code == erase_plain) {
    if (stm32_send_command(t, 0xFF, mass_erase_seconds) == STM32_OK) return STM32_OK;
    if (stretching(t)) stm32_print_attention(t, "mass erase");
    return STM32_FAIL;
  }
  // The other erase codes take the special count 0xFFFF, followed by its XOR, 0xFF ^ 0xFF = 0x00.
  const std::uint8_t frame[3] = {0xFF, 0xFF, 0x00};
  if (link_write(t, frame, 3) != STM32_LINK_OK) {
    stm32_puts(t->link->console, STM32_CONSOLE_ERROR, msg_mass_write);
    return STM32_FAIL;
  }
  if (stm32_wait_ack(t, mass_erase_seconds) == STM32_OK) return STM32_OK;
  stm32_puts(t->link->console, STM32_CONSOLE_ERROR, msg_mass_failed);
  if (stretching(t) && code != erase_no_stretch) stm32_print_attention(t, "mass erase");
  return STM32_FAIL;
}

// One ERASE command for n pages from `first`; the frame buffer is made for the chunk.
int erase_chunk(Stm32Target* t, std::uint32_t first, std::uint32_t n) {
  const std::uint8_t code = t->cmd[STM32_CMD_ERASE];
  const bool extended = code != erase_plain;
  const std::size_t width = extended ? 2 : 1;
  // Room for the count, n page numbers and the checksum byte: three pages of width 2 need 2 * 4 +
  // 1 = 9 bytes. It is allocated before the command goes out, so running out of memory does not
  // leave the bootloader waiting for a page list.
  auto* buffer = static_cast<std::uint8_t*>(std::malloc(width * (n + 1) + 1));
  if (!buffer) return STM32_FAIL;
  if (stm32_send_command(t, code, 0) != STM32_OK) {
    stm32_puts(t->link->console, STM32_CONSOLE_ERROR, msg_page_init);
    std::free(buffer);
    return STM32_FAIL;
  }
  const unsigned deadline = erase_seconds_per_page * n;
  // The protocol carries the number of pages minus one, so three pages are announced as 2.
  const std::uint32_t last = n - 1;
  int result = STM32_FAIL;
  std::size_t length = 0;
  if (count_first(t)) {
    // The count goes as a frame of its own and is acknowledged before the list.
    std::uint8_t count[3];
    std::size_t count_length = 0;
    // Three pages go out as 00 02 02 in the extended form and as 02 02 in the plain form, where
    // the XOR of a single byte is the byte itself.
    if (extended) {
      count[0] = static_cast<std::uint8_t>(last >> 8);
      count[1] = static_cast<std::uint8_t>(last);
      count[2] = static_cast<std::uint8_t>(count[0] ^ count[1]);
      count_length = 3;
    } else {
      count[0] = count[1] = static_cast<std::uint8_t>(last);
      count_length = 2;
    }
    if (link_write(t, count, count_length) != STM32_LINK_OK) {
      stm32_puts(t->link->console, STM32_CONSOLE_ERROR, extended ? msg_ext_count_send : msg_count_send);
      std::free(buffer);
      return STM32_FAIL;
    }
    // The list may follow only after this acknowledgement. No erase time is allowed for, because
    // the pages are not known to the chip yet.
    if (stm32_wait_ack(t, 0) != STM32_OK) {
      stm32_puts(t->link->console, STM32_CONSOLE_ERROR, extended ? msg_ext_count_ack : msg_count_ack);
      std::free(buffer);
      return STM32_FAIL;
    }
  } else if (extended) {
    buffer[length++] = static_cast<std::uint8_t>(last >> 8);
    buffer[length++] = static_cast<std::uint8_t>(last);
  } else {
    buffer[length++] = static_cast<std::uint8_t>(last);
  }
  // Extended page numbers are sent high byte first. Pages 4 to 6 with the count in the same frame
  // give 00 02 00 04 00 05 00 06 and the checksum 05.
  for (std::uint32_t page = first; page < first + n; ++page) {
    if (extended) buffer[length++] = static_cast<std::uint8_t>(page >> 8);
    buffer[length++] = static_cast<std::uint8_t>(page);
  }
  // Covers whatever is in the buffer: the count and the pages, or the pages alone when the count
  // went ahead. For pages 4 to 6 alone it is 07.
  buffer[length] = xor_of(buffer, length);
  ++length;
  if (link_write(t, buffer, length) != STM32_LINK_OK) {
    stm32_puts(t->link->console, STM32_CONSOLE_ERROR, extended ? msg_ext_list_send : msg_list_send);
  } else if (stm32_wait_ack(t, deadline) == STM32_OK) {
    result = STM32_OK;
  } else {
    // A refusal and a missing answer both end here; the notice is added when the link stretches
    // and the erase code is not the no-stretch one.
    stm32_puts(t->link->console, STM32_CONSOLE_ERROR, extended ? msg_ext_failed : msg_erase_failed);
    if (stretching(t) && code != erase_no_stretch) stm32_print_attention(t, "erase");
  }
  std::free(buffer);
  return result;
}

}  // namespace

int stm32_write_unprotect(Stm32Target* t) { return protection(t, write_unprotect); }
int stm32_readout_protect(Stm32Target* t) { return protection(t, readout_protect); }
int stm32_readout_unprotect(Stm32Target* t) { return protection(t, readout_unprotect); }

int stm32_erase_pages(Stm32Target* t, std::uint32_t first, std::uint32_t count) {
  // Nothing to erase is a success, even on a target that offers no ERASE command.
  if (count == 0) return STM32_OK;
  // Page numbers travel as at most 16 bits: a range past them cannot be erased, and saying it was
  // would let the writes that follow land on flash that still holds old data.
  if (first > max_page_number || (count != STM32_MASS_ERASE && first + count > max_page_number)) {
    stm32_print(t->link->console, STM32_CONSOLE_ERROR, msg_page_range, count, first);
    return STM32_FAIL;
  }
  if (t->cmd[STM32_CMD_ERASE] == STM32_CMD_NONE) {
    stm32_puts(t->link->console, STM32_CONSOLE_ERROR, msg_no_erase);
    return STM32_NOT_OFFERED;
  }
  // A real mass erase ignores `first`. Parts flagged as lacking it have the request turned into a
  // page count from `first` to the end of flash, which the loop below then works through.
  if (count == STM32_MASS_ERASE) {
    if (!(t->dev->flags & STM32_DEV_NO_MASS_ERASE)) return mass_erase(t);
    count = address_to_page(t->dev, t->dev->flash_end) - first;
  }
  // 1200 pages go out as chunks of 511, 511 and 178. A failure stops the loop, and chunks done
  // before it stay erased.
  while (count > 0) {
    const std::uint32_t n = count < max_pages_per_erase ? count : max_pages_per_erase;
    if (erase_chunk(t, first, n) != STM32_OK) return STM32_FAIL;
    first += n;
    count -= n;
  }
  return STM32_OK;
}

// Writes a small image to the target's memory and starts it with GO. The image imitates a vector
// table: a stack pointer, an entry address, then the code itself.
int stm32_run_code(Stm32Target* t, std::uint32_t address, const std::uint8_t* code, std::size_t length) {
  if (address % 4 != 0) {
    stm32_puts(t->link->console, STM32_CONSOLE_ERROR, msg_code_align);
    return STM32_FAIL;
  }
  const std::size_t total = 8 + length;
  auto* image = static_cast<std::uint8_t*>(std::malloc(total));
  if (!image) return STM32_FAIL;
  // The code begins 8 bytes after `address`, and the extra 1 sets the bit that marks Thumb code:
  // an image at 0x20000200 has the entry word 0x20000209.
  const std::uint32_t words[2] = {stub_stack_pointer, address + 9};
  for (int w = 0; w < 2; ++w) {
    // Stored low byte first, as the ARM core reads it, whatever the host's byte order: 0x20002000
    // becomes 00 20 00 20.
    for (int b = 0; b < 4; ++b) image[w * 4 + b] = static_cast<std::uint8_t>(words[w] >> (8 * b));
  }
  std::memcpy(image + 8, code, length);
  int result = STM32_OK;
  // stm32_write_memory refuses more than STM32_MAX_TRANSFER bytes, so longer images go in pieces.
  // The first failure ends the loop, and a partly written image is not started.
  for (std::size_t offset = 0; offset < total && result == STM32_OK; offset += STM32_MAX_TRANSFER) {
    const std::size_t piece = total - offset < STM32_MAX_TRANSFER ? total - offset : STM32_MAX_TRANSFER;
    result = stm32_write_memory(t, address + static_cast<std::uint32_t>(offset), image + offset, piece);
  }
  std::free(image);
  if (result != STM32_OK) return result;
  // GO is given the start of the two words, not the address of the code.
  return stm32_go(t, address);
}

int stm32_reset(Stm32Target* t) {
  // The plain system reset is the default. The option reload flag is tested first and wins if a
  // device has both flags.
  const std::uint8_t* stub = stub_system_reset;
  std::size_t length = sizeof stub_system_reset;
  if (t->dev->flags & STM32_DEV_OPTION_RELOAD) {
    stub = stub_option_reload;
    length = sizeof stub_option_reload;
  } else if (t->dev->flags & STM32_DEV_FLASH_EMPTY_FIX) {
    stub = stub_flash_empty;
    length = sizeof stub_flash_empty;
  }
  // Parts whose bootloader keeps all of the RAM leave no room for the stub and its two words.
  if (t->dev->ram_start + 8 + length > t->dev->ram_end) {
    // The 56-byte stub needs 64 bytes of RAM with its two words, the 16-byte ones need 24.
    // Checking here keeps the write from reaching past the part's RAM.
    stm32_print(t->link->console, STM32_CONSOLE_ERROR, msg_no_reset_ram, t->dev->name);
    return STM32_FAIL;
  }
  return stm32_run_code(t, t->dev->ram_start, stub, length);
}

// Works on whole 32-bit words, most significant bit first, with no final inversion. The result can
// be passed back in as `crc` to continue over the next piece. One to three bytes left at the end
// are ignored, so pieces must be multiples of 4 long.
std::uint32_t stm32_crc_update(std::uint32_t crc, const std::uint8_t* data, std::size_t length) {
  for (std::size_t i = 0; i + 4 <= length; i += 4) {
    // Bytes 01 02 03 04 form the word 0x04030201. With crc 0xFFFFFFFF and four 0xFF bytes the XOR
    // is 0, and it stays 0 through the 32 shifts.
    crc ^= std::uint32_t{data[i]} | (std::uint32_t{data[i + 1]} << 8) | (std::uint32_t{data[i + 2]} << 16) |
           (std::uint32_t{data[i + 3]} << 24);
    for (int bit = 0; bit < 32; ++bit) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

// Lets the bootloader compute the CRC when it offers that command, and otherwise reads the memory
// back and computes it here. `*crc` is written only on success.
int stm32_crc_memory(Stm32Target* t, std::uint32_t address, std::uint32_t length, std::uint32_t* crc) {
  if (address % 4 != 0 || length % 4 != 0) {
    stm32_puts(t->link->console, STM32_CONSOLE_ERROR, msg_crc_align);
    return STM32_FAIL;
  }
  if (t->cmd[STM32_CMD_CRC] != STM32_CMD_NONE) {
    if (stm32_send_command(t, t->cmd[STM32_CMD_CRC], 0) != STM32_OK) return STM32_FAIL;
    if (stm32_send_address(t, address) != STM32_OK || stm32_wait_ack(t, 0) != STM32_OK) return STM32_FAIL;
    // The length travels in the same frame as an address, high byte first with an XOR byte. Two
    // acknowledgements follow it, and both must be taken before the reply is read.
    if (stm32_send_address(t, length) != STM32_OK || stm32_wait_ack(t, 0) != STM32_OK ||
        stm32_wait_ack(t, 0) != STM32_OK) {
      return STM32_FAIL;
    }
    std::uint8_t reply[5];
    if (t->link->read(t->link, reply, 5) != STM32_LINK_OK) return STM32_FAIL;
    // The reply is the CRC, high byte first, then the XOR of its four bytes; a mismatch is
    // reported as a failure.
    if (xor_of(reply, 4) != reply[4]) return STM32_FAIL;
    *crc = (std::uint32_t{reply[0]} << 24) | (std::uint32_t{reply[1]} << 16) | (std::uint32_t{reply[2]} << 8) | reply[3];
    return STM32_OK;
  }
  std::uint32_t value = STM32_CRC_INIT;
  std::uint8_t piece[STM32_MAX_TRANSFER];
  // Each piece carries the running value on. With length 0 the body is skipped, so the percentage
  // is not divided by zero and the result is STM32_CRC_INIT.
  for (std::uint32_t done = 0; done < length;) {
    const std::uint32_t n = length - done < STM32_MAX_TRANSFER ? length - done : STM32_MAX_TRANSFER;
    if (stm32_read_memory(t, address, piece, n) != STM32_OK) {
      stm32_print(t->link->console, STM32_CONSOLE_ERROR, msg_crc_read, address);
      return STM32_FAIL;
    }
    value = stm32_crc_update(value, piece, n);
    address += n;
    done += n;
    // The leading carriage return redraws the same line. The address shown is the one after the
    // piece just processed.
    stm32_print(t->link->console, STM32_CONSOLE_ERROR, msg_crc_progress, address, 100.0 * done / length);
  }
  stm32_puts(t->link->console, STM32_CONSOLE_ERROR, msg_done);
  *crc = value;
  return STM32_OK;
}
