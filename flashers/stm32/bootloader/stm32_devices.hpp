#pragma once
// The STM32 parts the bootloader client knows, by the product ID that GET ID returns.
#include <cstddef>
#include <cstdint>

inline constexpr unsigned STM32_DEV_NO_MASS_ERASE = 0x1;  // a full erase goes page by page
inline constexpr unsigned STM32_DEV_OPTION_RELOAD = 0x2;  // reset by reloading the option bytes
inline constexpr unsigned STM32_DEV_FLASH_EMPTY_FIX = 0x4;  // reset with the flash-empty fix-up

inline constexpr std::size_t stm32_max_page_sizes = 16;

struct Stm32DeviceInfo {
  std::uint16_t id;
  const char* name;
  std::uint32_t ram_start;  // first RAM address usable by programs (below it: the bootloader's)
  std::uint32_t ram_end;    // exclusive
  std::uint32_t flash_start;
  std::uint32_t flash_end;  // exclusive
  std::uint16_t pages_per_sector;
  std::uint32_t page_sizes[stm32_max_page_sizes];  // ended by 0; the last size repeats
  std::uint32_t option_start;
  std::uint32_t option_end;  // inclusive
  std::uint32_t system_start;
  std::uint32_t system_end;  // exclusive
  unsigned flags;
};

inline constexpr std::uint32_t STM32_RAM_BASE = 0x20000000;

// The table in search order, and its length.
extern const Stm32DeviceInfo stm32_devices[];
extern const std::size_t stm32_device_count;

// The row for a product ID, or null.
const Stm32DeviceInfo* stm32_find_device(std::uint16_t id);

// Flash start plus the sizes of the first `page` pages.
std::uint32_t page_to_address(const Stm32DeviceInfo* dev, std::uint32_t page);
// Whole pages between the flash start and `address`, plus one when it lies inside a page; 0 outside
// the flash.
std::uint32_t address_to_page(const Stm32DeviceInfo* dev, std::uint32_t address);
