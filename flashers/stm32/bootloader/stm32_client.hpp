#pragma once
// The bootloader client's front end: options, range planning, the write-erase-verify-reset sequence
// and its console output. A run is one call of stm32_client_run with an options record and the
// caller's hooks (console sink, progress, cancel request); kvxboot parses its command line into the
// record, the STM32 flasher fills it in itself.
#include <cstdint>
#include <string>

#include "flashers/stm32/bootloader/stm32_console.hpp"
#include "flashers/stm32/bootloader/stm32_devices.hpp"
#include "flashers/stm32/bootloader/stm32_link.hpp"

enum Stm32Operation : int {
  STM32_OP_NONE = 0,
  STM32_OP_READ,
  STM32_OP_WRITE,
  STM32_OP_WRITE_UNPROTECT,
  STM32_OP_READ_PROTECT,
  STM32_OP_READ_UNPROTECT,
  STM32_OP_ERASE,
  STM32_OP_CRC,
};

// Everything a run needs to know; the record owns its texts, so it may be built, copied and
// dropped freely (a run keeps its own copy).
struct Stm32ClientOptions {
  int bus_address = 0;
  int baud_rate = 57600;
  char serial_mode[4] = "8e1";
  std::string filename;             // of -r or -w; "-" is standard input or output
  Stm32Operation operation = STM32_OP_NONE;
  bool erase_given = false;         // -e
  std::uint32_t erase_pages = 0;
  bool no_erase = false;            // -e 0
  bool verify = false;
  int retries = 10;
  bool exec_given = false;
  std::uint32_t exec_address = 0;
  bool force_binary = false;
  bool no_init = false;             // -c
  bool reset = false;
  bool start_page_given = false;
  std::uint32_t start_page = 0;
  bool start_given = false;         // -S
  std::uint32_t start_address = 0;
  std::uint32_t length = 0;
  int rx_frame_max = 256;
  int tx_frame_max = 258;
  std::string gpio;                 // -i "entry[:exit]"; empty: no sequences
  std::string device;
};

enum Stm32ParseResult : int {
  STM32_PARSE_OK = 0,
  STM32_PARSE_FAILED = 1,  // the error is printed, not the manual: the program adds its hint
  STM32_PARSE_HELP = 2,    // -h or --help: nothing printed; the program shows the usage
};

// Parses a command line into options (defaults first). Errors go to the console.
int stm32_parse_options(int argc, char** argv, Stm32ClientOptions* options, const Stm32Console* console);
// The manual, printed for -h and --help.
void stm32_print_usage(const Stm32Console* console, Stm32ConsoleStream stream, const char* program);

// What a run touches and how much it erases.
struct Stm32Range {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::uint32_t first_page = 0;
  std::uint32_t erase_count = 0;  // STM32_MASS_ERASE: the whole flash
  bool erase = true;
};

// Plans the range for a known length (0: unknown); 0 on success, 1 after printing the error.
int stm32_plan_range(const Stm32DeviceInfo* dev, const Stm32ClientOptions* options, std::uint32_t length,
                     Stm32Range* range, const Stm32Console* console);

// Stages of a run, as the progress reports name them.
enum Stm32Phase : int {
  STM32_PHASE_CONNECTING = 0,  // opening the link, entering and identifying the bootloader
  STM32_PHASE_ERASING,
  STM32_PHASE_WRITING,
  STM32_PHASE_VERIFYING,
  STM32_PHASE_READING,
  STM32_PHASE_RESETTING,       // the exit steps: GO, the reset or the GPIO exit sequence
};

struct Stm32Progress {
  Stm32Phase phase;
  std::uint32_t done;   // bytes of the image (of the range, when reading) done so far
  std::uint32_t total;  // bytes of the image (of the range)
  // The run looks at the cancel request again before it next changes the chip. False only once
  // the run has passed its last such look (the exit steps).
  bool cancellable;
};

struct Stm32ClientHooks {
  Stm32Console console = {};  // every text of the run (no write: the standard streams)
  // Called on the running thread as the run moves on; null for none. Must not throw.
  void (*progress)(void* context, const Stm32Progress* report) = nullptr;
  // Asked where the run can stop and leave the chip in its bootloader, rewritable: before opening
  // the link, after identifying the chip, after the erase and after each block written (and
  // verified) or read. Null: never. Must not throw.
  bool (*cancel_requested)(void* context) = nullptr;
  void* context = nullptr;  // handed to progress and cancel_requested
};

enum Stm32ClientResult : int {
  STM32_CLIENT_OK = 0,
  STM32_CLIENT_FAILED = 1,     // the reasons are on the console as errors
  STM32_CLIENT_CANCELLED = 2,  // stopped on the cancel request: no reset, no GO, no exit sequence
};

// Runs the operation of the options on the calling thread and releases everything before it
// returns. Never throws. Runs are independent of each other; a link device is used by one at a time.
int stm32_client_run(const Stm32ClientOptions* options, const Stm32ClientHooks* hooks);
