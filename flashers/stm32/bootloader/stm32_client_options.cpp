// Option parsing and the manual of the bootloader client.
#include <getopt.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "flashers/stm32/bootloader/stm32_client.hpp"
#include "flashers/stm32/bootloader/stm32_link.hpp"

namespace {

// The leading ':' makes getopt report a missing argument apart from an unknown option, and print
// nothing itself: every text goes to the console.
constexpr const char* option_string = ":a:b:m:r:w:e:vn:g:jkfcChuos:S:F:i:R";
// The one long option. getopt handles only the short ones, so stm32_parse_options looks for this
// text itself.
constexpr const char* long_help = "--help";
// parse_frames refuses frames below the two minimums and lowers those above the two maximums with
// a warning. The write block is derived from the transmit frame, and 6 is the smallest value that
// leaves room for one 4-byte word.
constexpr int min_rx_frame = 20;
constexpr int min_tx_frame = 6;
constexpr int max_rx_frame = 256;
constexpr int max_tx_frame = 258;
constexpr unsigned long max_erase_pages = 0xFFFF;
// Page numbers of every ERASE command fit 16 bits; addresses and lengths fit 32.
constexpr unsigned long max_page = 0xFFFF;
constexpr unsigned long max_u32 = 0xFFFFFFFF;
// One past the last 32-bit address. The type has to be wider than 32 bits, which unsigned long
// need not be.
constexpr unsigned long long address_space_end = 0x100000000ULL;
// The upper limit for numbers that are stored in int fields, so that the casts in parse_option
// keep their value.
constexpr unsigned long max_int = 0x7FFFFFFF;

constexpr const char* msg_unknown_option = "%s: invalid option -- '%c'\n";
constexpr const char* msg_missing_argument = "%s: option requires an argument -- '%c'\n";
constexpr const char* msg_invalid_baud = "Invalid baud rate, valid options are:\n";
constexpr const char* msg_baud_entry = " %d\n";
constexpr const char* msg_invalid_mode = "Invalid serial mode\n";
constexpr const char* msg_page_count = "ERROR: You need to specify a page count between 0 and 0xffff";
constexpr const char* msg_exec_align = "ERROR: Execution address must be word-aligned\n";
constexpr const char* msg_start_align = "ERROR: Start address must be word-aligned\n";
constexpr const char* msg_zero_length = "ERROR: Invalid options, can't specify zero length\n";
constexpr const char* msg_negative_frame = "ERROR: Invalid negative value for option -F\n";
constexpr const char* msg_small_frame = "ERROR: current code cannot work with small frames.\n";
constexpr const char* msg_small_frame_min = "min(RX) = 20, min(TX) = 6\n";
constexpr const char* msg_ignore_rx = "WARNING: Ignore RX length in option -F\n";
constexpr const char* msg_ignore_tx = "WARNING: Ignore TX length in option -F\n";
constexpr const char* msg_two_operations = "ERROR: Invalid options !\n\tCan't execute \"%s\" and \"%s\" at the same time.\n";
constexpr const char* msg_page_and_address =
    "ERROR: Invalid options, can't specify start page / num pages and start address/length\n";
constexpr const char* msg_extra_parameter = "ERROR: Invalid parameter specified\n";
constexpr const char* msg_no_device = "ERROR: Device not specified\n";
constexpr const char* msg_verify_needs_write = "ERROR: Invalid usage, -v is only valid when writing\n";
constexpr const char* msg_bad_number = "ERROR: Option -%c needs a number from 0 to %#lx, not \"%s\"\n";
constexpr const char* msg_bad_frames = "ERROR: Option -F needs RX[:TX], not \"%s\"\n";
constexpr const char* msg_past_4gib =
    "ERROR: The range of -S (0x%lx + 0x%lx) runs to the end of the 4 GiB address space or past it\n";

// Indexed by Stm32Operation, so the order must follow the enumerators: STM32_OP_WRITE is 2 and
// finds "memory write". A new operation needs its text at the same position.
constexpr const char* operation_names[] = {"",             "memory read",  "memory write", "write unprotect",
                                           "read protect", "read unprotect", "flash erase", "memory crc"};

// A format with five %s, all for the program name: one in the first line and one in each of the
// four examples. stm32_print_usage passes exactly five arguments, so both must change together,
// and a literal percent sign would have to be doubled.
constexpr const char* usage_text =
    "Usage: %s [-bvngfhc] [-[rw] filename] [tty_device | i2c_device]\n"
    "\n"
    "Reads, writes, erases and verifies the flash of an STM32 through its ROM bootloader (ST AN3155)\n"
    "over the UART of an FTDI USB chip or over a Linux I2C bus.\n"
    "\n"
    "Options:\n"
    "  -a bus_address  Bus address on I2C, 0x03 to 0x77 (for example 0x39)\n"
    "  -b rate         Baud rate (default 57600)\n"
    "  -m mode         Serial mode: data bits 5-8, parity n/e/o, stop bits 1/2 (default 8e1)\n"
    "  -r filename     Read the flash into the file (or - for standard output)\n"
    "  -w filename     Write the file into the flash (or - for standard input); a file starting\n"
    "                  with ':' is Intel HEX and must parse, any other is raw binary\n"
    "  -C              Compute the CRC of the memory range\n"
    "  -u              Disable the flash write protection\n"
    "  -j              Enable the flash read protection\n"
    "  -k              Disable the flash read protection (erases the flash)\n"
    "  -o              Erase only\n"
    "  -e n            Pages to erase before writing, 0 to 0xffff (0: erase nothing)\n"
    "  -v              Verify every written block (with -w only)\n"
    "  -n count        Retries of a block that fails verification (default 10)\n"
    "  -g address      Start execution at the address when done (0 = flash start)\n"
    "  -S address[:length]  Start address (word aligned) and optional length of the range\n"
    "  -F RX[:TX]      Largest receive and transmit frames (default 256:258, at least 20:6)\n"
    "  -s start_page   First flash page of the range (default 0, at most 0xffff)\n"
    "  -f              Force the binary parser (no Intel HEX detection)\n"
    "  -h              Show this help and exit\n"
    "  -c              Resume a connection: no synchronisation byte and no GPIO entry sequence\n"
    "  -i gpio_string  GPIO sequences before and after the run (see below)\n"
    "  -R              Reset the chip when done\n"
    "\n"
    "Device names:\n"
    "  vid:pid[:interface[:index]]   the index-th FTDI chip with these IDs (0x for hexadecimal);\n"
    "                                interface 0 any, 1 A, 2 B, 3 C, 4 D\n"
    "  vid:pid:interface/location    the FTDI chip at this USB location (bus-ports, e.g. 1-2.3)\n"
    "  /dev/i2c-N                    I2C bus N (needs -a)\n"
    "\n"
    "GPIO sequences (-i entry[:exit]):\n"
    "  The entry sequence runs before connecting, the exit sequence at the end instead of the\n"
    "  reset command. A sequence is a list of signals separated by ',' (wait 100 ms) or '&' (no\n"
    "  wait). A signal is a sysfs GPIO number or one of rts, dtr, brk; a leading '-' drives it\n"
    "  low, otherwise high. Example: -i -rts,dtr,-dtr:rts&-dtr,dtr\n"
    "\n"
    "Examples:\n"
    "  Read the flash into a file:\n"
    "    %s -b 115200 -r firmware.bin 0x0403:0x6010:2\n"
    "  Write and verify an image, then reset the chip:\n"
    "    %s -b 115200 -R -v -w firmware.hex 0x0403:0x6010:2/1-2.3\n"
    "  Start the application at the flash start:\n"
    "    %s -g 0x0 0x0403:0x6010:2\n"
    "  Erase only, over I2C:\n"
    "    %s -a 0x39 -o /dev/i2c-1\n"
    "\n"
    "Ctrl-C stops at the next block with the chip in its bootloader (a second one at once).\n"
    "Exit status: 0 on success, 1 on any failure, 2 on bad usage, 3 when stopped by Ctrl-C.\n";

// A whole unsigned number (0x hexadecimal, leading 0 octal) up to `max`, with nothing after it.
// strtoul would take a minus sign and wrap the value round: a sign is no digit here.
bool read_number(const char* text, unsigned long max, const char** rest, unsigned long* value) {
  while (*text == ' ' || *text == '\t') ++text;
  // Refused before rest and value are set, so callers may look at them only after a true result.
  if (*text == '-' || *text == '+') return false;
  char* end = nullptr;
  // strtoul reports overflow through errno but does not clear it on success, so an old error would
  // otherwise look like a bad number.
  errno = 0;
  *value = std::strtoul(text, &end, 0);
  *rest = end;
  // The three tests reject a text without digits, a number too large for unsigned long and one
  // above max. "12ab" passes with value 12 and rest at "ab"; it is up to the caller to accept or
  // refuse what follows.
  return end != text && errno == 0 && *value <= max;
}

// Demands that the number fills the whole text: "0x10" gives 16 and "010" gives 8, while "12ab"
// fails. The short circuit keeps rest from being read after a failed read_number.
bool parse_number(const char* text, unsigned long max, unsigned long* value) {
  const char* rest = nullptr;
  return read_number(text, max, &rest, value) && *rest == '\0';
}

// As parse_number, saying what was wrong with the option's value.
bool option_number(int option, const char* text, unsigned long max, unsigned long* value, const Stm32Console* console) {
  if (parse_number(text, max, value)) return true;
  // The option letter travels as an int, which is what %c expects, and the limit is printed in
  // hexadecimal.
  stm32_print(console, STM32_CONSOLE_ERROR, msg_bad_number, option, max, text);
  return false;
}

// Takes a minus sign, unlike read_number, so that parse_frames can tell a negative frame size from
// a text that is no number.
bool parse_signed(const char* text, const char** rest, long* value) {
  char* end = nullptr;
  errno = 0;
  *value = std::strtol(text, &end, 0);
  *rest = end;
  return end != text && errno == 0;
}

bool set_operation(Stm32ClientOptions* o, Stm32Operation operation, const Stm32Console* console) {
  // A run performs one operation, so a second one is refused even if it repeats the first. For -r
  // followed by -w the message names "memory read" and "memory write".
  if (o->operation != STM32_OP_NONE) {
    stm32_print(console, STM32_CONSOLE_ERROR, msg_two_operations, operation_names[o->operation], operation_names[operation]);
    return false;
  }
  o->operation = operation;
  return true;
}

bool parse_mode(const char* text, char* mode, const Stm32Console* console) {
  // The length is tested first, so the three characters can be read without running past the end.
  // strchr also finds the terminating zero of its list, which is why a zero character is excluded
  // separately.
  if (std::strlen(text) != 3 || text[0] < '5' || text[0] > '8' || !std::strchr("nNeEoO", text[1]) || text[1] == '\0' ||
      (text[2] != '1' && text[2] != '2')) {
    stm32_puts(console, STM32_CONSOLE_ERROR, msg_invalid_mode);
    return false;
  }
  // Copies the three characters and the terminator, so mode must have room for 4 bytes. Upper-case
  // parity letters are kept as typed.
  std::memcpy(mode, text, 4);
  return true;
}

bool parse_start(const char* text, Stm32ClientOptions* o, const Stm32Console* console) {
  const char* end = nullptr;
  unsigned long start = 0;
  // Only a ':' or the end may follow the start. For "0x08000000:0x4000" the rest points at the
  // colon, and the length is parsed from the character after it.
  if (!read_number(text, max_u32, &end, &start) || (*end != ':' && *end != '\0')) {
    stm32_print(console, STM32_CONSOLE_ERROR, msg_bad_number, 'S', max_u32, text);
    return false;
  }
  if (start % 4 != 0) {
    stm32_puts(console, STM32_CONSOLE_ERROR, msg_start_align);
    return false;
  }
  o->start_given = true;
  o->start_address = static_cast<std::uint32_t>(start);
  if (*end == ':') {
    unsigned long length = 0;
    if (!option_number('S', end + 1, max_u32, &length, console)) return false;
    // A length of 0 in the options means that none was given, so an explicit 0 cannot be passed
    // on.
    if (length == 0) {
      stm32_puts(console, STM32_CONSOLE_ERROR, msg_zero_length);
      return false;
    }
    // The sum is formed in 64 bits so that it cannot wrap. The exclusive end must itself fit 32
    // bits: 0xFFFFFFF0 with length 0x10 gives 0x100000000 and is refused, while length 0xC ends at
    // 0xFFFFFFFC and passes.
    if (static_cast<unsigned long long>(start) + length >= address_space_end) {
      stm32_print(console, STM32_CONSOLE_ERROR, msg_past_4gib, start, length);
      return false;
    }
    o->length = static_cast<std::uint32_t>(length);
  }
  return true;
}

bool parse_frames(const char* text, Stm32ClientOptions* o, const Stm32Console* console) {
  long rx = 0;
  long tx = 0;
  const char* rest = nullptr;
  bool ok = parse_signed(text, &rest, &rx);
  // Moves rest on to the text behind the second number, so the test below covers both forms.
  // "128:" fails here because no digits follow the colon.
  if (ok && *rest == ':') ok = parse_signed(rest + 1, &rest, &tx);
  if (!ok || *rest != '\0') {
    stm32_print(console, STM32_CONSOLE_ERROR, msg_bad_frames, text);
    return false;
  }
  if (rx < 0 || tx < 0) {
    stm32_puts(console, STM32_CONSOLE_ERROR, msg_negative_frame);
    return false;
  }
  // A size of 0, or a transmit size left out, selects the maximum. This has to come before the
  // check of the minimums, which would refuse the 0. "128" thus gives 128 and 258, and "0:66"
  // gives 256 and 66.
  if (rx == 0) rx = max_rx_frame;
  if (tx == 0) tx = max_tx_frame;
  if (rx < min_rx_frame || tx < min_tx_frame) {
    stm32_puts(console, STM32_CONSOLE_ERROR, msg_small_frame);
    stm32_puts(console, STM32_CONSOLE_ERROR, msg_small_frame_min);
    return false;
  }
  // Too large a size is no error: "512:300" ends as 256 and 258 with two warnings.
  if (rx > max_rx_frame) {
    stm32_puts(console, STM32_CONSOLE_ERROR, msg_ignore_rx);
    rx = max_rx_frame;
  }
  if (tx > max_tx_frame) {
    stm32_puts(console, STM32_CONSOLE_ERROR, msg_ignore_tx);
    tx = max_tx_frame;
  }
  o->rx_frame_max = static_cast<int>(rx);
  o->tx_frame_max = static_cast<int>(tx);
  return true;
}

// Applies one option that getopt has found; arg is valid only for letters followed by ':' in
// option_string. An error is printed before false is returned, and the options may then be partly
// filled in.
bool parse_option(int c, const char* arg, Stm32ClientOptions* o, const Stm32Console* console) {
  unsigned long value = 0;
  switch (c) {
    case 'a':
      if (!option_number(c, arg, max_int, &value, console)) return false;
      o->bus_address = static_cast<int>(value);
      return true;
    case 'b':
      // No number, a zero and a rate missing from the table all end in the same list of valid
      // rates.
      if (!parse_number(arg, max_int, &value) || value == 0 ||
          stm32_baud_index(static_cast<long>(value)) == STM32_BAUD_INVALID) {
        stm32_puts(console, STM32_CONSOLE_ERROR, msg_invalid_baud);
        for (const int rate : stm32_baud_rates) stm32_print(console, STM32_CONSOLE_ERROR, msg_baud_entry, rate);
        return false;
      }
      o->baud_rate = static_cast<int>(value);
      return true;
    case 'm':
      return parse_mode(arg, o->serial_mode, console);
    case 'r':
    case 'w':
      if (!set_operation(o, c == 'r' ? STM32_OP_READ : STM32_OP_WRITE, console)) return false;
      o->filename = arg;
      // Data on a stream cannot be read a second time, so the write must not try the HEX parser
      // first and fall back to the binary one.
      if (o->filename == "-") o->force_binary = true;
      return true;
    case 'e':
      if (!parse_number(arg, max_erase_pages, &value)) {
        stm32_puts(console, STM32_CONSOLE_ERROR, msg_page_count);
        return false;
      }
      o->erase_given = true;
      o->erase_pages = static_cast<std::uint32_t>(value);
      // Set from the value each time, so the last -e decides: "-e 0 -e 4" erases four pages.
      o->no_erase = value == 0;
      return true;
    case 'v':
      o->verify = true;
      return true;
    case 'n':
      if (!option_number(c, arg, max_int, &value, console)) return false;
      o->retries = static_cast<int>(value);
      return true;
    case 'g':
      if (!option_number(c, arg, max_u32, &value, console)) return false;
      // 0 passes as word-aligned; exit_steps later turns it into the start of the flash.
      if (value % 4 != 0) {
        stm32_puts(console, STM32_CONSOLE_ERROR, msg_exec_align);
        return false;
      }
      o->exec_given = true;
      o->exec_address = static_cast<std::uint32_t>(value);
      return true;
    case 'j': return set_operation(o, STM32_OP_READ_PROTECT, console);
    case 'k': return set_operation(o, STM32_OP_READ_UNPROTECT, console);
    case 'u': return set_operation(o, STM32_OP_WRITE_UNPROTECT, console);
    case 'o': return set_operation(o, STM32_OP_ERASE, console);
    case 'C': return set_operation(o, STM32_OP_CRC, console);
    case 'f':
      o->force_binary = true;
      return true;
    case 'c':
      o->no_init = true;
      return true;
    case 's':
      if (!option_number(c, arg, max_page, &value, console)) return false;
      o->start_page_given = true;
      o->start_page = static_cast<std::uint32_t>(value);
      return true;
    case 'S': return parse_start(arg, o, console);
    case 'F': return parse_frames(arg, o, console);
    case 'i':
      // Kept as text without a check here; the run looks for the ':' that separates the exit
      // sequence.
      o->gpio = arg;
      return true;
    case 'R':
      o->reset = true;
      return true;
    default:
      return false;
  }
}

}  // namespace

void stm32_print_usage(const Stm32Console* console, Stm32ConsoleStream stream, const char* program) {
  stm32_print(console, stream, usage_text, program, program, program, program, program);
}

// getopt keeps its position and results in global variables, so two calls must not overlap. The
// options are reset first and hold a usable command line only when STM32_PARSE_OK is returned.
int stm32_parse_options(int argc, char** argv, Stm32ClientOptions* o, const Stm32Console* console) {
  *o = Stm32ClientOptions{};
  // A caller may pass an empty argument list; the messages then still have a program name.
  const char* program = argc > 0 && argv[0] ? argv[0] : "kvxboot";
  for (int i = 1; i < argc && argv[i]; ++i) {
    if (std::strcmp(argv[i], long_help) == 0) return STM32_PARSE_HELP;
  }
  optind = 0;  // a fresh scan on every call
  opterr = 0;
  int c = 0;
  while ((c = getopt(argc, argv, option_string)) != -1) {
    if (c == '?' || c == ':') {
      // For both results getopt leaves the letter concerned in optopt; '?' stands for an unknown
      // option and ':' for a missing argument.
      stm32_print(console, STM32_CONSOLE_ERROR, c == '?' ? msg_unknown_option : msg_missing_argument, program, optopt);
      return STM32_PARSE_FAILED;
    }
    if (c == 'h') return STM32_PARSE_HELP;
    if (!parse_option(c, optarg, o, console)) return STM32_PARSE_FAILED;
  }
  // Pages and addresses are two ways to state the same range. The test waits until all options are
  // read, so their order on the command line does not matter.
  if ((o->start_page_given || o->erase_given) && o->start_given) {
    stm32_puts(console, STM32_CONSOLE_ERROR, msg_page_and_address);
    return STM32_PARSE_FAILED;
  }
  const char* problem = nullptr;
  // glibc's getopt moves the other arguments behind the options, so the device may stand anywhere
  // on the command line and is found at optind. Exactly one must remain, and only the first
  // problem found is printed.
  if (argc - optind > 1) {
    problem = msg_extra_parameter;
  } else if (argc - optind < 1) {
    problem = msg_no_device;
  } else if (o->verify && o->operation != STM32_OP_WRITE) {
    problem = msg_verify_needs_write;
  }
  if (problem) {
    stm32_puts(console, STM32_CONSOLE_ERROR, problem);
    return STM32_PARSE_FAILED;
  }
  // Copied into the record's own string, so the options do not depend on argv afterwards.
  o->device = argv[optind];
  return STM32_PARSE_OK;
}
