#pragma once
// The bootloader client's command-line front end (kvxboot): options, range planning, the
// write-erase-verify-reset sequence and its console output. The STM32 flasher runs it inside the
// updater's process; build/kvxboot runs it as a program of its own.
#include <cstdint>

#include "flashers/stm32/bootloader/stm32_devices.hpp"

// Runs the front end as a program's main would; 0 on success, 1 on any failure. -h ends the process.
int stm32_client_main(int argc, char** argv);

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

struct Stm32ClientOptions {
  int bus_address = 0;
  int baud_rate = 57600;
  char serial_mode[4] = "8e1";
  const char* filename = nullptr;   // of -r or -w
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
  const char* gpio = nullptr;
  const char* device = nullptr;
};

// Parses argv into options (defaults first); 0 on success, 1 after printing the error. Prints the
// usage and ends the process with status 0 on -h.
int stm32_parse_options(int argc, char** argv, Stm32ClientOptions* options);
// The manual printed by -h and after argument errors.
void stm32_print_usage(const char* program, bool to_stdout);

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
                     Stm32Range* range);
