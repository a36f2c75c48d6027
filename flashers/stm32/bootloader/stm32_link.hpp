#pragma once
// The link between the bootloader client and the chip: a record of named operations that a link
// driver fills in ("serial_ftdi" over an FTDI UART, "i2c" over a Linux I2C bus).
#include <cstddef>
#include <cstdint>

#include "flashers/stm32/bootloader/stm32_console.hpp"

// Result codes of every link operation.
enum Stm32LinkResult : int {
  STM32_LINK_OK = 0,
  STM32_LINK_NO_DEVICE = 1,   // this driver does not handle the name: try the next one
  STM32_LINK_TIMEOUT = 2,
  STM32_LINK_BAD_BAUD = 3,
  STM32_LINK_ERROR = 4,
};

// Link flags.
inline constexpr unsigned STM32_LINK_BYTE_STREAM = 0x01;    // length-announced replies come byte by byte
inline constexpr unsigned STM32_LINK_OPTION_BYTES = 0x02;   // GET VERSION carries the two option bytes
inline constexpr unsigned STM32_LINK_NEEDS_SYNC = 0x04;     // 0x7F before the first command
inline constexpr unsigned STM32_LINK_RETRY_READ = 0x08;     // a timed-out read may be repeated within a deadline
inline constexpr unsigned STM32_LINK_STRETCHING = 0x10;     // long operations may outlast the bus driver
inline constexpr unsigned STM32_LINK_ERASE_COUNT_FIRST = 0x20;  // ERASE sends the page count as its own frame

enum Stm32Signal : int { STM32_SIGNAL_RTS = 0, STM32_SIGNAL_DTR = 1, STM32_SIGNAL_BREAK = 2 };

// Baud rates by index; STM32_BAUD_INVALID and STM32_BAUD_NONE (rate 0: leave the line alone) follow.
inline constexpr int stm32_baud_rates[] = {1200,   1800,   2400,    4800,    9600,    14400,   19200,
                                           38400,  56000,  57600,   115200,  128000,  230400,  256000,
                                           460800, 500000, 576000,  921600,  1000000, 1152000, 1500000,
                                           2000000, 2500000, 3000000, 3500000, 4000000};
inline constexpr int STM32_BAUD_COUNT = 26;
inline constexpr int STM32_BAUD_INVALID = 26;
inline constexpr int STM32_BAUD_NONE = 27;

// Index of a rate in stm32_baud_rates, STM32_BAUD_NONE for 0, STM32_BAUD_INVALID otherwise.
int stm32_baud_index(long rate);

// What the front end hands to a driver's open.
struct Stm32LinkOptions {
  const char* device = nullptr;
  int baud_index = 9;
  const char* serial_mode = "8e1";
  int bus_address = 0;
  int rx_frame_max = 256;
  int tx_frame_max = 258;
};

struct Stm32Link {
  const char* name;
  unsigned flags;
  int (*open)(Stm32Link* link, const Stm32LinkOptions* options);
  int (*close)(Stm32Link* link);
  int (*flush)(Stm32Link* link);
  int (*read)(Stm32Link* link, std::uint8_t* data, std::size_t length);
  int (*write)(Stm32Link* link, const std::uint8_t* data, std::size_t length);
  int (*set_signal)(Stm32Link* link, int signal, int level);
  const char* (*configuration)(Stm32Link* link);
  // (bootloader version, reply length) pairs ended by a zero length; null for byte-stream links.
  const std::uint8_t* get_reply_lengths;
  void* state;  // the driver's own, from open to close
  // Where the driver, the protocol over it and the GPIO sequences print; set by the front end
  // before open, it must outlive the link (null: the process's standard streams).
  const Stm32Console* console;
};

// The latency timer "serial_ftdi" gives the chip while the link is open (1 ms unless changed; 0
// leaves the chip's own setting). Benchmarks compare it with the chip's default of 16 ms.
void stm32_serial_ftdi_set_latency(unsigned char ms);

// Fresh copies of the two driver records, in probing order.
Stm32Link stm32_link_serial_ftdi();
Stm32Link stm32_link_i2c();
