// The front end's run: open the link, connect, show the chip, perform the operation and the exit
// steps.
#include "flashers/stm32/bootloader/stm32_client.hpp"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "flashers/stm32/bootloader/stm32_gpio.hpp"
#include "flashers/stm32/bootloader/stm32_image_parser.hpp"
#include "flashers/stm32/bootloader/stm32_link.hpp"
#include "flashers/stm32/bootloader/stm32_protocol.hpp"

namespace {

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
constexpr const char* msg_read_progress = "\rRead address 0x%08x (%.2f%%) ";
constexpr const char* msg_starting = "\nStarting execution at address 0x%08x... ";
constexpr const char* msg_go_done = "done.\n";
constexpr const char* msg_go_failed = "failed.\n";
constexpr const char* msg_resetting = "\nResetting device... \n";
constexpr const char* msg_reset_failed = "Reset failed.\n";
constexpr const char* msg_reset_done = "Reset done.\n";
constexpr const char* msg_signal = "\nCaught signal %d\n";

// Process-wide state of the run in progress; the SIGINT handler releases what is still held.
Stm32ClientOptions g_options;
const ImageParser* g_parser = nullptr;
void* g_parser_state = nullptr;
Stm32Link g_link = {};
bool g_link_open = false;
Stm32Target* g_target = nullptr;
FILE* g_console = stdout;

void release_all() {
  if (g_parser && g_parser_state) g_parser->close(g_parser_state);
  g_parser = nullptr;
  g_parser_state = nullptr;
  if (g_target) stm32_release(g_target);
  g_target = nullptr;
  if (g_link_open) g_link.close(&g_link);
  g_link_open = false;
}

void on_sigint(int signo) {
  std::fprintf(stderr, msg_signal, signo);
  release_all();
  std::exit(1);
}

// Installs the SIGINT handler for the run and puts back the previous disposition (the updater's or
// korvex-flash's own) on every way out.
class SigintGuard {
 public:
  SigintGuard() {
    struct sigaction action = {};
    action.sa_handler = on_sigint;
    sigemptyset(&action.sa_mask);
    m_installed = ::sigaction(SIGINT, &action, &m_previous) == 0;
  }
  ~SigintGuard() {
    if (m_installed) ::sigaction(SIGINT, &m_previous, nullptr);
  }
  SigintGuard(const SigintGuard&) = delete;
  SigintGuard& operator=(const SigintGuard&) = delete;

 private:
  struct sigaction m_previous = {};
  bool m_installed = false;
};

// Opens the write image; PARSER_OK or a failure already printed.
bool open_image(std::uint32_t* base, std::uint32_t* size) {
  const bool stdio = std::strcmp(g_options.filename, "-") == 0;
  if (!g_options.force_binary) {
    g_parser = &hex_parser;
    g_parser_state = g_parser->create();
    int result = g_parser_state ? g_parser->open(g_parser_state, g_options.filename, false) : PARSER_OK;
    if (g_parser_state && result == PARSER_INVALID_FILE) {
      g_parser->close(g_parser_state);
      g_parser_state = nullptr;
      g_parser = nullptr;
    } else if (!g_parser_state) {
      std::fprintf(stderr, msg_parser_init, g_parser->name);
      g_parser = nullptr;
      return false;
    } else if (result != PARSER_OK) {
      std::fprintf(stderr, msg_parser_error, g_parser->name, image_parser_result_text(result));
      if (result == PARSER_SYSTEM_ERROR) std::perror(g_options.filename);
      return false;
    }
  }
  if (!g_parser) {
    g_parser = &binary_parser;
    g_parser_state = g_parser->create();
    if (!g_parser_state) {
      std::fprintf(stderr, msg_parser_init, g_parser->name);
      g_parser = nullptr;
      return false;
    }
    const int result = g_parser->open(g_parser_state, g_options.filename, false);
    if (result != PARSER_OK) {
      std::fprintf(stderr, msg_parser_error, g_parser->name, image_parser_result_text(result));
      if (result == PARSER_SYSTEM_ERROR) std::perror(g_options.filename);
      return false;
    }
  }
  std::fprintf(g_console, msg_using_parser, g_parser->name);
  if (!stdio) {
    *base = g_options.start_given ? g_options.start_address : g_parser->base(g_parser_state);
    if (*base) std::fprintf(g_console, msg_location, *base);
    *size = g_options.length ? g_options.length : g_parser->size(g_parser_state);
    std::fprintf(g_console, msg_size, *size);
  }
  return true;
}

bool open_link() {
  const Stm32LinkOptions link_options{g_options.device, stm32_baud_index(g_options.baud_rate), g_options.serial_mode,
                                      g_options.bus_address, g_options.rx_frame_max, g_options.tx_frame_max};
  const Stm32Link drivers[] = {stm32_link_serial_ftdi(), stm32_link_i2c()};
  for (const Stm32Link& driver : drivers) {
    g_link = driver;
    const int result = g_link.open(&g_link, &link_options);
    if (result == STM32_LINK_OK) {
      g_link_open = true;
      return true;
    }
    if (result == STM32_LINK_NO_DEVICE) continue;
    if (result == STM32_LINK_BAD_BAUD) std::fputs(msg_bad_baud, stderr);
    std::fprintf(stderr, msg_probe_error, driver.name);
  }
  std::fprintf(stderr, msg_cannot_handle, g_options.device);
  std::fprintf(stderr, msg_open_failed, g_options.device);
  return false;
}

void print_chip() {
  const Stm32DeviceInfo* dev = g_target->dev;
  std::fprintf(g_console, msg_version, g_target->bl_version);
  if (g_link.flags & STM32_LINK_OPTION_BYTES) {
    std::fprintf(g_console, msg_option1, g_target->option1);
    std::fprintf(g_console, msg_option2, g_target->option2);
  }
  std::fprintf(g_console, msg_device_id, g_target->pid, dev->name);
  std::fprintf(g_console, msg_ram, static_cast<int>((dev->ram_end - STM32_RAM_BASE) / 1024),
               static_cast<int>(dev->ram_start - STM32_RAM_BASE));
  std::fprintf(g_console, msg_flash, static_cast<int>((dev->flash_end - dev->flash_start) / 1024),
               dev->pages_per_sector, static_cast<int>(dev->page_sizes[0]));
  std::fprintf(g_console, msg_option_ram, static_cast<int>(dev->option_end - dev->option_start + 1));
  std::fprintf(g_console, msg_system_ram, static_cast<int>((dev->system_end - dev->system_start) / 1024));
}

// Writes one block and, with -v, reads it back, rewriting it up to the retry count.
bool write_block(std::uint32_t address, const std::uint8_t* data, unsigned length, unsigned verify_block) {
  for (int attempt = 0;; ++attempt) {
    if (stm32_write_memory(g_target, address, data, length) != STM32_OK) {
      std::fprintf(stderr, msg_write_failed, address);
      return false;
    }
    if (!g_options.verify) return true;
    std::uint8_t back[STM32_MAX_TRANSFER];
    for (unsigned offset = 0; offset < length; offset += verify_block) {
      const unsigned n = length - offset < verify_block ? length - offset : verify_block;
      if (stm32_read_memory(g_target, address + offset, back + offset, n) != STM32_OK) {
        std::fprintf(stderr, msg_verify_read, address + offset);
        return false;
      }
    }
    unsigned differs = 0;
    while (differs < length && back[differs] == data[differs]) ++differs;
    if (differs == length) return true;
    if (attempt >= g_options.retries) {
      std::fprintf(stderr, msg_verify_failed, address + differs, data[differs], back[differs]);
      return false;
    }
  }
}

bool do_write(const Stm32Range& range, std::uint32_t length) {
  const bool stdio = std::strcmp(g_options.filename, "-") == 0;
  std::fputs(msg_write, g_console);
  const unsigned block = static_cast<unsigned>((g_options.tx_frame_max - 2) / 4 * 4);
  const unsigned verify_block =
      block < static_cast<unsigned>(g_options.rx_frame_max) ? block : static_cast<unsigned>(g_options.rx_frame_max);
  if (range.erase && range.erase_count != 0) {
    std::fputs(msg_erasing_memory, g_console);
    std::fflush(g_console);
    if (stm32_erase_pages(g_target, range.first_page, range.erase_count) != STM32_OK) {
      std::fputs(msg_erase_failed, stderr);
      return false;
    }
  }
  // From standard input the length is unknown: the range's end bounds the data.
  const std::uint32_t total = stdio ? range.end - range.start : length;
  std::uint32_t address = range.start;
  std::uint32_t offset = 0;
  std::uint8_t buffer[STM32_MAX_TRANSFER];
  while (address < range.end && offset < total) {
    unsigned want = range.end - address;
    if (total - offset < want) want = total - offset;
    if (block < want) want = block;
    unsigned got = want;
    const int result = g_parser->read(g_parser_state, buffer, &got);
    if (result != PARSER_OK) {
      std::fprintf(stderr, msg_parser_error, g_parser->name, image_parser_result_text(result));
      return false;
    }
    if (got == 0) {
      if (stdio) break;
      std::fputs(msg_read_input, stderr);
      return false;
    }
    if (!write_block(address, buffer, got, verify_block)) return false;
    address += got;
    offset += got;
    std::fprintf(g_console, msg_wrote, g_options.verify ? msg_and_verified : "", address,
                 static_cast<double>(100.0f * static_cast<float>(offset) / static_cast<float>(total)));
    std::fflush(g_console);
    if (got < want) break;
  }
  std::fputs(msg_done, g_console);
  return true;
}

bool do_read(const Stm32Range& range) {
  std::fputs(msg_memory_read, g_console);
  g_parser = &binary_parser;
  g_parser_state = g_parser->create();
  if (!g_parser_state) {
    std::fprintf(stderr, msg_parser_init, g_parser->name);
    return false;
  }
  const int opened = g_parser->open(g_parser_state, g_options.filename, true);
  if (opened != PARSER_OK) {
    std::fprintf(stderr, msg_parser_error, g_parser->name, image_parser_result_text(opened));
    if (opened == PARSER_SYSTEM_ERROR) std::perror(g_options.filename);
    return false;
  }
  const std::uint32_t total = range.end - range.start;
  std::uint8_t buffer[STM32_MAX_TRANSFER];
  for (std::uint32_t address = range.start; address < range.end;) {
    std::uint32_t n = range.end - address;
    if (n > static_cast<std::uint32_t>(g_options.rx_frame_max)) n = static_cast<std::uint32_t>(g_options.rx_frame_max);
    if (stm32_read_memory(g_target, address, buffer, n) != STM32_OK) {
      std::fprintf(stderr, msg_read_failed, address);
      return false;
    }
    if (g_parser->write(g_parser_state, buffer, n) != PARSER_OK) {
      std::fputs(msg_file_write, stderr);
      return false;
    }
    address += n;
    std::fprintf(g_console, msg_read_progress, address,
                 static_cast<double>(100.0f * static_cast<float>(address - range.start) / static_cast<float>(total)));
    std::fflush(g_console);
  }
  std::fputs(msg_done, g_console);
  return true;
}

bool do_erase(const Stm32Range& range) {
  std::fputs(msg_erasing_flash, g_console);
  const Stm32DeviceInfo* dev = g_target->dev;
  if (range.erase_count != STM32_MASS_ERASE &&
      (range.start != page_to_address(dev, range.first_page) ||
       range.end != page_to_address(dev, range.first_page + range.erase_count))) {
    std::fputs(msg_not_page_aligned, stderr);
    return false;
  }
  if (stm32_erase_pages(g_target, range.first_page, range.erase_count) != STM32_OK) {
    std::fputs(msg_erase_failed, stderr);
    return false;
  }
  return true;
}

bool do_protection(int (*operation)(Stm32Target*), const char* doing, const char* failed) {
  std::fputs(doing, g_console);
  g_options.reset = false;
  if (operation(g_target) == STM32_OK) return true;
  std::fputs(failed, stderr);
  return false;
}

bool do_crc(const Stm32Range& range) {
  std::fputs(msg_crc, g_console);
  std::uint32_t crc = 0;
  if (stm32_crc_memory(g_target, range.start, range.end - range.start, &crc) != STM32_OK) {
    std::fputs(msg_crc_failed, stderr);
    return false;
  }
  std::fprintf(g_console, msg_crc_result, range.start, range.end, crc);
  return true;
}

bool perform(std::uint32_t length) {
  Stm32Range range;
  if (stm32_plan_range(g_target->dev, &g_options, length, &range) != 0) return false;
  switch (g_options.operation) {
    case STM32_OP_WRITE: return do_write(range, length);
    case STM32_OP_READ: return do_read(range);
    case STM32_OP_ERASE: return do_erase(range);
    case STM32_OP_CRC: return do_crc(range);
    case STM32_OP_WRITE_UNPROTECT: return do_protection(stm32_write_unprotect, msg_unprotecting, msg_unprotect_failed);
    case STM32_OP_READ_PROTECT: return do_protection(stm32_readout_protect, msg_protecting, msg_protect_failed);
    case STM32_OP_READ_UNPROTECT:
      return do_protection(stm32_readout_unprotect, msg_read_unprotecting, msg_read_unprotect_failed);
    case STM32_OP_NONE: return true;
  }
  return true;
}

int exit_steps(int result) {
  const bool has_exit_sequence = g_options.gpio && std::strchr(g_options.gpio, ':');
  bool reset_handled = false;
  if (g_target && g_options.exec_given && result == 0) {
    const std::uint32_t address = g_options.exec_address ? g_options.exec_address : g_target->dev->flash_start;
    std::fprintf(g_console, msg_starting, address);
    if (stm32_go(g_target, address) == STM32_OK) {
      std::fputs(msg_go_done, g_console);
      g_options.reset = false;
    } else {
      std::fputs(msg_go_failed, g_console);
    }
  }
  if (g_options.reset && (has_exit_sequence ? g_link_open : g_target != nullptr)) {
    std::fputs(msg_resetting, g_console);
    const int reset = has_exit_sequence ? run_exit_sequence(&g_link, g_options.gpio, g_console) : stm32_reset(g_target);
    if (reset != 0) {
      std::fputs(msg_reset_failed, stderr);
      result = 1;
    } else {
      std::fputs(msg_reset_done, g_console);
    }
    reset_handled = true;
  }
  if (!reset_handled && has_exit_sequence && g_link_open &&
      run_exit_sequence(&g_link, g_options.gpio, g_console) != 0) {
    result = 1;
  }
  release_all();
  std::fputs("\n", g_console);
  std::fflush(g_console);
  return result;
}

}  // namespace

int stm32_client_main(int argc, char** argv) {
  g_console = stdout;
  if (stm32_parse_options(argc, argv, &g_options) != 0) return 1;
  if (g_options.operation == STM32_OP_READ && std::strcmp(g_options.filename, "-") == 0) g_console = stderr;
  std::fputs(banner, g_console);
  std::fputs(support_line, g_console);
  const SigintGuard sigint_guard;

  std::uint32_t length = g_options.length;
  std::uint32_t base = 0;
  if (g_options.operation == STM32_OP_WRITE && !open_image(&base, &length)) return exit_steps(1);
  if (g_options.operation == STM32_OP_WRITE && !g_options.start_given && base != 0) {
    g_options.start_given = true;
    g_options.start_address = base;
  }
  if (!open_link()) return exit_steps(1);
  std::fprintf(g_console, msg_interface, g_link.name, g_link.configuration(&g_link));
  if (!g_options.no_init && run_entry_sequence(&g_link, g_options.gpio, g_console) != 0) {
    std::fputs(msg_enter_sequence, stderr);
    return exit_steps(1);
  }
  g_link.flush(&g_link);
  g_target = stm32_connect(&g_link, !g_options.no_init);
  if (!g_target) return exit_steps(1);
  print_chip();
  return exit_steps(perform(length) ? 0 : 1);
}
