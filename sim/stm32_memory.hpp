#pragma once
// Memory of a simulated STM32 as its ROM bootloader reaches it: flash (pages of the part's page
// sizes, erased = 0xFF; page-organised parts program only over erased words, sector-organised
// F2/F4/F7 parts program by clearing bits), SRAM (the part below the first address
// usable by programs belongs to the bootloader), system memory (read-only) and option bytes.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace sim {

inline constexpr std::uint32_t stm32_flash_start = 0x08000000;
inline constexpr std::uint32_t stm32_ram_start = 0x20000000;

// One row of the product table: memory map and flash organisation of a part, by its product ID.
struct Stm32Part {
  std::uint16_t id;
  const char* name;
  std::uint32_t ram_program_start;  // first SRAM address outside the bootloader's own area
  std::uint32_t ram_end;            // exclusive
  std::uint32_t flash_end;          // exclusive
  std::uint16_t pages_per_sector;   // write protection works on sectors of this many pages
  std::vector<std::uint32_t> page_sizes;  // page by page from the flash start; the last repeats
  std::uint32_t option_start;
  std::uint32_t option_end;  // inclusive; 0-0 means none reachable
  std::uint32_t system_start;
  std::uint32_t system_end;  // exclusive
  bool has_mass_erase;
};

// nullptr for an unknown product ID.
const Stm32Part* find_stm32_part(std::uint16_t id);

enum class Stm32Area { none, flash, ram, system, options };

class Stm32Memory {
 public:
  struct Page {
    std::uint32_t address;
    std::uint32_t size;
  };
  enum class WriteResult { written, not_erased, refused };

  explicit Stm32Memory(const Stm32Part& part);

  const Stm32Part& part() const { return m_part; }
  const std::vector<Page>& pages() const { return m_pages; }

  // The area that holds all of [address, address + length), or none.
  Stm32Area area_of(std::uint32_t address, std::uint64_t length) const;
  bool readable(std::uint32_t address, std::uint64_t length) const { return area_of(address, length) != Stm32Area::none; }
  // Flash, SRAM from the first program address on, option bytes.
  bool writable(std::uint32_t address, std::uint64_t length) const;
  bool executable(std::uint32_t address) const;

  std::vector<std::uint8_t> read(std::uint32_t address, std::size_t length) const;
  // Flash is programmed word by word and stops at the first word that is not erased; words in
  // write-protected sectors are silently left as they are.
  WriteResult write(std::uint32_t address, const std::vector<std::uint8_t>& data);

  // False for a page outside the flash or in a write-protected sector.
  bool erase_page(std::size_t page);
  void mass_erase();
  // Pages [first, first + count) of a bank erase; false when one of them is protected.
  bool erase_pages(std::size_t first, std::size_t count);

  std::size_t sector_count() const;
  bool protect_sector(std::size_t sector);
  void unprotect_all() { m_protected_sectors.clear(); }
  const std::set<std::size_t>& protected_sectors() const { return m_protected_sectors; }

  std::uint32_t read_word(std::uint32_t address) const;

  // Written ranges, images of them and per-page counters.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> flash_written() const { return m_flash_written; }
  std::optional<std::pair<std::uint32_t, std::uint32_t>> ram_written() const { return m_ram_written; }
  std::string hex(std::uint32_t first, std::uint32_t end) const;
  std::size_t erase_count(std::size_t page) const { return m_erase_counts[page]; }
  std::size_t write_count(std::size_t page) const { return m_write_counts[page]; }
  std::size_t mass_erases() const { return m_mass_erases; }

 private:
  std::uint8_t* locate(std::uint32_t address);
  const std::uint8_t* locate(std::uint32_t address) const;
  std::size_t page_of(std::uint32_t address) const;
  bool page_protected(std::size_t page) const;
  static void widen(std::optional<std::pair<std::uint32_t, std::uint32_t>>& range, std::uint32_t first, std::uint32_t end);

  Stm32Part m_part;
  std::vector<Page> m_pages;
  std::vector<std::uint8_t> m_flash;
  std::vector<std::uint8_t> m_ram;
  std::vector<std::uint8_t> m_system;
  std::vector<std::uint8_t> m_options;
  std::vector<std::size_t> m_erase_counts;
  std::vector<std::size_t> m_write_counts;
  std::size_t m_mass_erases = 0;
  std::set<std::size_t> m_protected_sectors;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> m_flash_written;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> m_ram_written;
};

}  // namespace sim
