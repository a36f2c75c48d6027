#pragma once
// The STM32 ROM bootloader protocol (ST AN3155) over any Stm32Link: connect and identify the chip,
// read, write, erase, protect, unprotect, jump, reset and compute a CRC. Every operation returns a
// result code and prints its diagnostics as errors on the link's console; nothing throws.
#include <cstddef>
#include <cstdint>

#include "flashers/stm32/bootloader/stm32_devices.hpp"
#include "flashers/stm32/bootloader/stm32_link.hpp"

// Results of the operations.
enum Stm32Result : int {
  STM32_OK = 0,
  STM32_FAIL = 1,
  STM32_NACK = 2,            // only from stm32_wait_ack
  STM32_NOT_OFFERED = 3,     // the bootloader does not offer the command
};

// Slots of the command table.
enum Stm32CommandSlot : int {
  STM32_CMD_GET = 0,
  STM32_CMD_GET_VERSION,
  STM32_CMD_GET_ID,
  STM32_CMD_READ,
  STM32_CMD_GO,
  STM32_CMD_WRITE,
  STM32_CMD_ERASE,
  STM32_CMD_WRITE_PROTECT,
  STM32_CMD_WRITE_UNPROTECT,
  STM32_CMD_READOUT_PROTECT,
  STM32_CMD_READOUT_UNPROTECT,
  STM32_CMD_CRC,
  STM32_CMD_COUNT
};

inline constexpr std::uint8_t STM32_CMD_NONE = 0xFF;
inline constexpr std::uint32_t STM32_MASS_ERASE = 0x100000;
inline constexpr std::size_t STM32_MAX_TRANSFER = 256;

struct Stm32Target {
  Stm32Link* link;
  std::uint8_t cmd[STM32_CMD_COUNT];
  std::uint8_t version;     // from GET VERSION
  std::uint8_t option1;
  std::uint8_t option2;
  std::uint8_t bl_version;  // from GET: the one shown
  std::uint16_t pid;
  const Stm32DeviceInfo* dev;
};

// Connects over an open link; null on failure (the link stays open).
Stm32Target* stm32_connect(Stm32Link* link, bool send_sync);
// Frees the target; the link stays open.
void stm32_release(Stm32Target* target);

int stm32_read_memory(Stm32Target* target, std::uint32_t address, std::uint8_t* data, std::size_t length);
int stm32_write_memory(Stm32Target* target, std::uint32_t address, const std::uint8_t* data, std::size_t length);
int stm32_write_unprotect(Stm32Target* target);
int stm32_readout_protect(Stm32Target* target);
int stm32_readout_unprotect(Stm32Target* target);
// Erases `count` pages from `first`; STM32_MASS_ERASE erases the whole flash.
int stm32_erase_pages(Stm32Target* target, std::uint32_t first, std::uint32_t count);
int stm32_go(Stm32Target* target, std::uint32_t address);
int stm32_run_code(Stm32Target* target, std::uint32_t address, const std::uint8_t* code, std::size_t length);
int stm32_reset(Stm32Target* target);
int stm32_crc_memory(Stm32Target* target, std::uint32_t address, std::uint32_t length, std::uint32_t* crc);

// The STM32 CRC unit's computation over `length` bytes (a multiple of 4) folded into `crc`.
std::uint32_t stm32_crc_update(std::uint32_t crc, const std::uint8_t* data, std::size_t length);
inline constexpr std::uint32_t STM32_CRC_INIT = 0xFFFFFFFF;

// Frame helpers shared by the engine's files.
int stm32_wait_ack(Stm32Target* target, unsigned deadline_s);
int stm32_send_command(Stm32Target* target, std::uint8_t code, unsigned deadline_s);
int stm32_send_address(Stm32Target* target, std::uint32_t address);
// The clock of acknowledgement deadlines and resynchronisation, in whole seconds (time(nullptr)
// unless replaced; null restores it). Tests replace it to follow long deadlines without waiting.
void stm32_set_clock(std::int64_t (*now)());

// Prints the notice about I2C clock stretching for the named operation.
void stm32_print_attention(Stm32Target* target, const char* operation);
