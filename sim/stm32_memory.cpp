/*
 * Holds the memory of one simulated STM32 part as byte buffers and applies the rules for reading,
 * programming, erasing and protecting it. A product ID selects a row of the part table, and the
 * constructor turns that row into buffers, a page list and per-page counters that share the page
 * index. Accesses by address are first classified by area_of, which decides whether the whole
 * block lies in one area, and locate then turns the address into a pointer into that area's
 * buffer. Flash writes go on group by group through the page and protection checks, and leave
 * behind the written range and counters that a report can read. Erasing restores 0xFF but keeps
 * that record, so it covers the whole life of the object.
 */
#include "sim/stm32_memory.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace sim {

namespace {

constexpr std::uint32_t k = 1024;
// Unit in which write() advances through flash: protection and the erased state are judged once
// per group of this many bytes.
constexpr std::size_t flash_word = 4;

// Memory maps of the parts, from their reference manuals: ID, name, SRAM for programs (start, end),
// flash end, pages per protection sector, page sizes, option bytes (first, last), system memory
// (start, end), mass erase available.
const std::vector<Stm32Part>& parts() {
  // Built on the first call and kept until the program ends, so pointers to its rows stay valid.
  // Each row needs at least one page size, because the last one is repeated up to the flash end.
  // For 0x411 the list covers 4 x 16 + 64 + 128 = 256 KiB, and six more pages of 128 KiB fill the
  // 1 MiB, which makes 12 pages.
  static const std::vector<Stm32Part> table{
    {0x440, "STM32F030x8/F05xxx", 0x20000800, 0x20002000, 0x08010000, 4, {1 * k}, 0x1ffff800, 0x1ffff80f, 0x1fffec00, 0x1ffff800, true},
    {0x444, "STM32F03xx4/6", 0x20000800, 0x20001000, 0x08008000, 4, {1 * k}, 0x1ffff800, 0x1ffff80f, 0x1fffec00, 0x1ffff800, true},
    {0x442, "STM32F030xC/F09xxx", 0x20001800, 0x20008000, 0x08040000, 2, {2 * k}, 0x1ffff800, 0x1ffff80f, 0x1fffd800, 0x1ffff800, true},
    {0x445, "STM32F04xxx/F070x6", 0x20001800, 0x20001800, 0x08008000, 4, {1 * k}, 0x1ffff800, 0x1ffff80f, 0x1fffc400, 0x1ffff800, true},
    {0x448, "STM32F070xB/F071xx/F72xx", 0x20001800, 0x20004000, 0x08020000, 2, {2 * k}, 0x1ffff800, 0x1ffff80f, 0x1fffc800, 0x1ffff800, true},
    {0x412, "STM32F10xxx Low-density", 0x20000200, 0x20002800, 0x08008000, 4, {1 * k}, 0x1ffff800, 0x1ffff80f, 0x1ffff000, 0x1ffff800, true},
    {0x410, "STM32F10xxx Medium-density", 0x20000200, 0x20005000, 0x08020000, 4, {1 * k}, 0x1ffff800, 0x1ffff80f, 0x1ffff000, 0x1ffff800, true},
    {0x414, "STM32F10xxx High-density", 0x20000200, 0x20010000, 0x08080000, 2, {2 * k}, 0x1ffff800, 0x1ffff80f, 0x1ffff000, 0x1ffff800, true},
    {0x420, "STM32F10xxx Medium-density VL", 0x20000200, 0x20002000, 0x08020000, 4, {1 * k}, 0x1ffff800, 0x1ffff80f, 0x1ffff000, 0x1ffff800, true},
    {0x428, "STM32F10xxx High-density VL", 0x20000200, 0x20008000, 0x08080000, 2, {2 * k}, 0x1ffff800, 0x1ffff80f, 0x1ffff000, 0x1ffff800, true},
    {0x418, "STM32F105xx/F107xx", 0x20001000, 0x20010000, 0x08040000, 2, {2 * k}, 0x1ffff800, 0x1ffff80f, 0x1fffb000, 0x1ffff800, true},
    {0x430, "STM32F10xxx XL-density", 0x20000800, 0x20018000, 0x08100000, 2, {2 * k}, 0x1ffff800, 0x1ffff80f, 0x1fffe000, 0x1ffff800, true},
    {0x411, "STM32F2xxxx", 0x20002000, 0x20020000, 0x08100000, 1, {16 * k, 16 * k, 16 * k, 16 * k, 64 * k, 128 * k}, 0x1fffc000, 0x1fffc00f, 0x1fff0000, 0x1fff7800, true},
    {0x432, "STM32F373xx/F378xx", 0x20001400, 0x20008000, 0x08040000, 2, {2 * k}, 0x1ffff800, 0x1ffff80f, 0x1fffd800, 0x1ffff800, true},
    {0x422, "STM32F302xB(C)/F303xB(C)/F358xx", 0x20001400, 0x2000a000, 0x08040000, 2, {2 * k}, 0x1ffff800, 0x1ffff80f, 0x1fffd800, 0x1ffff800, true},
    {0x439, "STM32F301xx/F302x4(6/8)/F318xx", 0x20001800, 0x20004000, 0x08010000, 2, {2 * k}, 0x1ffff800, 0x1ffff80f, 0x1fffd800, 0x1ffff800, true},
    {0x438, "STM32F303x4(6/8)/F334xx/F328xx", 0x20001800, 0x20003000, 0x08010000, 2, {2 * k}, 0x1ffff800, 0x1ffff80f, 0x1fffd800, 0x1ffff800, true},
    {0x446, "STM32F302xD(E)/F303xD(E)/F398xx", 0x20001800, 0x20010000, 0x08080000, 2, {2 * k}, 0x1ffff800, 0x1ffff80f, 0x1fffd800, 0x1ffff800, true},
    {0x413, "STM32F40xxx/41xxx", 0x20003000, 0x20020000, 0x08100000, 1, {16 * k, 16 * k, 16 * k, 16 * k, 64 * k, 128 * k}, 0x1fffc000, 0x1fffc00f, 0x1fff0000, 0x1fff7800, true},
    {0x419, "STM32F42xxx/43xxx", 0x20003000, 0x20030000, 0x08200000, 1, {16 * k, 16 * k, 16 * k, 16 * k, 64 * k, 128 * k, 128 * k, 128 * k, 16 * k, 16 * k, 16 * k, 16 * k, 64 * k, 128 * k}, 0x1ffec000, 0x1fffc00f, 0x1fff0000, 0x1fff7800, true},
    {0x423, "STM32F401xB(C)", 0x20003000, 0x20010000, 0x08040000, 1, {16 * k, 16 * k, 16 * k, 16 * k, 64 * k, 128 * k}, 0x1fffc000, 0x1fffc00f, 0x1fff0000, 0x1fff7800, true},
    {0x433, "STM32F401xD(E)", 0x20003000, 0x20018000, 0x08080000, 1, {16 * k, 16 * k, 16 * k, 16 * k, 64 * k, 128 * k}, 0x1fffc000, 0x1fffc00f, 0x1fff0000, 0x1fff7800, true},
    {0x458, "STM32F410xx", 0x20003000, 0x20008000, 0x08020000, 1, {16 * k, 16 * k, 16 * k, 16 * k, 64 * k, 128 * k}, 0x1fffc000, 0x1fffc00f, 0x1fff0000, 0x1fff7800, true},
    {0x431, "STM32F411xx", 0x20003000, 0x20020000, 0x08080000, 1, {16 * k, 16 * k, 16 * k, 16 * k, 64 * k, 128 * k}, 0x1fffc000, 0x1fffc00f, 0x1fff0000, 0x1fff7800, true},
    {0x441, "STM32F412xx", 0x20003000, 0x20040000, 0x08100000, 1, {16 * k, 16 * k, 16 * k, 16 * k, 64 * k, 128 * k}, 0x1fffc000, 0x1fffc00f, 0x1fff0000, 0x1fff7800, true},
    {0x421, "STM32F446xx", 0x20003000, 0x20020000, 0x08080000, 1, {16 * k, 16 * k, 16 * k, 16 * k, 64 * k, 128 * k}, 0x1fffc000, 0x1fffc00f, 0x1fff0000, 0x1fff7800, true},
    {0x434, "STM32F469xx/479xx", 0x20003000, 0x20060000, 0x08200000, 1, {16 * k, 16 * k, 16 * k, 16 * k, 64 * k, 128 * k, 128 * k, 128 * k, 16 * k, 16 * k, 16 * k, 16 * k, 64 * k, 128 * k}, 0x1ffec000, 0x1fffc00f, 0x1fff0000, 0x1fff7800, true},
    {0x463, "STM32F413xx/423xx", 0x20003000, 0x20050000, 0x08180000, 1, {16 * k, 16 * k, 16 * k, 16 * k, 64 * k, 128 * k}, 0x1fffc000, 0x1fffc00f, 0x1fff0000, 0x1fff7800, true},
    {0x452, "STM32F72xxx/73xxx", 0x20004000, 0x20040000, 0x08080000, 1, {16 * k, 16 * k, 16 * k, 16 * k, 64 * k, 128 * k}, 0x1fff0000, 0x1fff001f, 0x1ff00000, 0x1ff0edc0, true},
    {0x449, "STM32F74xxx/75xxx", 0x20004000, 0x20050000, 0x08100000, 1, {32 * k, 32 * k, 32 * k, 32 * k, 128 * k, 256 * k}, 0x1fff0000, 0x1fff001f, 0x1ff00000, 0x1ff0edc0, true},
    {0x451, "STM32F76xxx/77xxx", 0x20004000, 0x20080000, 0x08200000, 1, {32 * k, 32 * k, 32 * k, 32 * k, 128 * k, 256 * k}, 0x1fff0000, 0x1fff001f, 0x1ff00000, 0x1ff0edc0, true},
    {0x466, "STM32G03xxx/04xxx", 0x20001000, 0x20002000, 0x08010000, 1, {2 * k}, 0x1fff7800, 0x1fff787f, 0x1fff0000, 0x1fff2000, true},
    {0x460, "STM32G07xxx/08xxx", 0x20002700, 0x20009000, 0x08020000, 1, {2 * k}, 0x1fff7800, 0x1fff787f, 0x1fff0000, 0x1fff7000, true},
    {0x467, "STM32G0B0/B1/C1xx", 0x20004000, 0x20020000, 0x08080000, 1, {2 * k}, 0x1fff7800, 0x1fff787f, 0x1fff0000, 0x1fff7000, true},
    {0x456, "STM32G05xxx/061xx", 0x20001000, 0x20004800, 0x08010000, 1, {2 * k}, 0x1fff7800, 0x1fff787f, 0x1fff0000, 0x1fff2000, true},
    {0x468, "STM32G431xx/441xx", 0x20004000, 0x20005800, 0x08020000, 1, {2 * k}, 0x1fff7800, 0x1fff782f, 0x1fff0000, 0x1fff7000, true},
    {0x469, "STM32G47xxx/48xxx", 0x20004000, 0x20018000, 0x08080000, 1, {2 * k}, 0x1fff7800, 0x1fff782f, 0x1fff0000, 0x1fff7000, true},
    {0x479, "STM32G491xx/A1xx", 0x20004000, 0x2001c000, 0x08080000, 1, {2 * k}, 0x1fff7800, 0x1fff782f, 0x1fff0000, 0x1fff7000, true},
    {0x450, "STM32H74xxx/75xxx", 0x20004100, 0x20020000, 0x08200000, 1, {128 * k}, 0x00000000, 0x00000000, 0x1ff00000, 0x1ff1e800, true},
    {0x457, "STM32L01xxx/02xxx", 0x20000800, 0x20000800, 0x08004000, 32, {128}, 0x1ff80000, 0x1ff8001f, 0x1ff00000, 0x1ff01000, false},
    {0x425, "STM32L031xx/041xx", 0x20001000, 0x20002000, 0x08008000, 32, {128}, 0x1ff80000, 0x1ff8001f, 0x1ff00000, 0x1ff01000, false},
    {0x417, "STM32L05xxx/06xxx", 0x20001000, 0x20002000, 0x08010000, 32, {128}, 0x1ff80000, 0x1ff8001f, 0x1ff00000, 0x1ff01000, false},
    {0x447, "STM32L07xxx/08xxx", 0x20002000, 0x20005000, 0x08030000, 32, {128}, 0x1ff80000, 0x1ff8001f, 0x1ff00000, 0x1ff02000, false},
    {0x416, "STM32L1xxx6(8/B)", 0x20000800, 0x20004000, 0x08020000, 16, {256}, 0x1ff80000, 0x1ff8001f, 0x1ff00000, 0x1ff01000, false},
    {0x429, "STM32L1xxx6(8/B)A", 0x20001000, 0x20008000, 0x08020000, 16, {256}, 0x1ff80000, 0x1ff8001f, 0x1ff00000, 0x1ff01000, false},
    {0x427, "STM32L1xxxC", 0x20001000, 0x20008000, 0x08040000, 16, {256}, 0x1ff80000, 0x1ff8001f, 0x1ff00000, 0x1ff02000, false},
    {0x436, "STM32L1xxxD", 0x20001000, 0x2000c000, 0x08060000, 16, {256}, 0x1ff80000, 0x1ff8009f, 0x1ff00000, 0x1ff02000, false},
    {0x437, "STM32L1xxxE", 0x20001000, 0x20014000, 0x08080000, 16, {256}, 0x1ff80000, 0x1ff8009f, 0x1ff00000, 0x1ff02000, false},
    {0x464, "STM32L412xx/422xx", 0x20003100, 0x20008000, 0x08020000, 1, {2 * k}, 0x1fff7800, 0x1fff780f, 0x1fff0000, 0x1fff7000, true},
    {0x435, "STM32L43xxx/44xxx", 0x20003100, 0x2000c000, 0x08040000, 1, {2 * k}, 0x1fff7800, 0x1fff780f, 0x1fff0000, 0x1fff7000, true},
    {0x462, "STM32L45xxx/46xxx", 0x20003100, 0x20020000, 0x08080000, 1, {2 * k}, 0x1fff7800, 0x1fff780f, 0x1fff0000, 0x1fff7000, true},
    {0x415, "STM32L47xxx/48xxx", 0x20003100, 0x20018000, 0x08100000, 1, {2 * k}, 0x1fff7800, 0x1ffff80f, 0x1fff0000, 0x1fff7000, true},
    {0x461, "STM32L496xx/4A6xx", 0x20003100, 0x20040000, 0x08100000, 1, {2 * k}, 0x1fff7800, 0x1ffff80f, 0x1fff0000, 0x1fff7000, true},
    {0x470, "STM32L4Rxx/4Sxx", 0x20003200, 0x200a0000, 0x08100000, 1, {2 * k}, 0x1fff7800, 0x1ffff80f, 0x1fff0000, 0x1fff7000, true},
    {0x641, "Medium_Density PL", 0x20000200, 0x20005000, 0x08020000, 4, {1 * k}, 0x1ffff800, 0x1ffff80f, 0x1ffff000, 0x1ffff800, true},
    {0x9a8, "STM32W-128K", 0x20000200, 0x20002000, 0x08020000, 4, {1 * k}, 0x08040800, 0x0804080f, 0x08040000, 0x08040800, true},
    {0x9b0, "STM32W-256K", 0x20000200, 0x20004000, 0x08040000, 4, {2 * k}, 0x08040800, 0x0804080f, 0x08040000, 0x08040800, true},
  };
  return table;
}

// Stand-in for the ROM contents: a fixed pattern, so that reads at a wrong offset show.
std::uint8_t system_memory_byte(std::uint32_t address) {
  // Only the low byte survives, so wrap-around in the multiplication does no harm. 0x1ffff000
  // gives 0x00 ^ 0xf0 = 0xf0 and 0x1ffff001 gives 0x07 ^ 0xf0 = 0xf7. The shifted term makes equal
  // offsets in neighbouring 256-byte blocks differ too.
  return static_cast<std::uint8_t>((address * 7u) ^ (address >> 8));
}

// Parts whose flash is made of sectors of mixed sizes (F2, F4, F7) program by clearing bits and do
// not refuse a word that is not erased; the page-organised parts (F0, F1, F3, G, L) do.
bool sector_flash(const Stm32Part& part) { return part.page_sizes.size() > 1; }

}  // namespace

const Stm32Part* find_stm32_part(std::uint16_t id) {
  const auto& table = parts();
  const auto it = std::find_if(table.begin(), table.end(), [id](const Stm32Part& p) { return p.id == id; });
  // Points into the static table, so the caller neither owns nor frees it.
  return it == table.end() ? nullptr : &*it;
}

// The row is copied into m_part, so the argument need not outlive the constructor. The end
// addresses here are exclusive, so a plain difference gives each buffer size: for 0x410,
// 0x08020000 - 0x08000000 is 128 KiB of flash and 0x5000 is 20 KiB of SRAM.
Stm32Memory::Stm32Memory(const Stm32Part& part)
    : m_part(part),
      m_flash(part.flash_end - stm32_flash_start, 0xFF),
      m_ram(part.ram_end - stm32_ram_start, 0x00),
      m_system(part.system_end - part.system_start) {
  std::uint32_t address = stm32_flash_start;
  // Pages are laid end to end in ascending order without gaps; the binary search in page_of relies
  // on that.
  for (std::size_t i = 0; address < part.flash_end; ++i) {
    // The index sticks at the last entry once the list is used up, which is how a single {1 * k}
    // describes all 128 pages of 0x410.
    const std::uint32_t size = part.page_sizes[std::min(i, part.page_sizes.size() - 1)];
    // Clamped so that a page can't reach past the flash buffer, since erase_page fills the whole
    // size stored here.
    m_pages.push_back({address, std::min(size, part.flash_end - address)});
    address += size;
  }
  m_erase_counts.assign(m_pages.size(), 0);
  m_write_counts.assign(m_pages.size(), 0);
  for (std::size_t i = 0; i < m_system.size(); ++i) m_system[i] = system_memory_byte(part.system_start + static_cast<std::uint32_t>(i));
  // A 0-0 row, such as 0x450, leaves m_options empty, and area_of then reports no option area.
  // Elsewhere the end is inclusive, hence the + 1: 0x1ffff800 to 0x1ffff80f is 16 bytes.
  if (part.option_end > part.option_start) {
    // Unprotected defaults as pairs of value and complement: readout level 0 key, then 0xFF.
    m_options.resize(part.option_end - part.option_start + 1);
    // Gives A5 5A FF 00 FF 00 and so on. The inner check guards the last byte should the length be
    // odd.
    for (std::size_t i = 0; i < m_options.size(); i += 2) {
      m_options[i] = i == 0 ? 0xA5 : 0xFF;
      if (i + 1 < m_options.size()) m_options[i + 1] = static_cast<std::uint8_t>(~m_options[i]);
    }
  }
}

Stm32Area Stm32Memory::area_of(std::uint32_t address, std::uint64_t length) const {
  // Summed in 64 bits so that a block near the top of the address space can't wrap: 0xFFFFFFFC + 8
  // would become 4 in 32 bits and could pass the end check.
  const std::uint64_t end = std::uint64_t{address} + length;
  // "last" is exclusive. A block that crosses a boundary fails, even if both neighbours are valid
  // areas, while a block of length 0 passes even at the end address itself.
  const auto inside = [&](std::uint64_t first, std::uint64_t last) { return address >= first && end <= last && first < last; };
  if (inside(stm32_flash_start, m_part.flash_end)) return Stm32Area::flash;
  if (inside(stm32_ram_start, m_part.ram_end)) return Stm32Area::ram;
  // Tested before the option bytes because the ranges can overlap: the option range of 0x419,
  // 0x1ffec000 to 0x1fffc00f, encloses its system memory at 0x1fff0000. A block wholly inside
  // system memory is thus reported as such and stays read-only.
  if (inside(m_part.system_start, m_part.system_end)) return Stm32Area::system;
  if (!m_options.empty() && inside(m_part.option_start, std::uint64_t{m_part.option_start} + m_options.size())) return Stm32Area::options;
  return Stm32Area::none;
}

bool Stm32Memory::writable(std::uint32_t address, std::uint64_t length) const {
  switch (area_of(address, length)) {
    case Stm32Area::flash: case Stm32Area::options: return true;
    // Comparing the start is enough, as area_of has already bounded the end. On 0x410 a write to
    // 0x20000100 is refused because programs start at 0x20000200. Where ram_program_start equals
    // ram_end, as on 0x445, no SRAM byte can be written.
    case Stm32Area::ram: return address >= m_part.ram_program_start;
    default: return false;
  }
}

// Judges the single byte at the address; system memory and option bytes don't count as executable.
bool Stm32Memory::executable(std::uint32_t address) const {
  const Stm32Area area = area_of(address, 1);
  return area == Stm32Area::flash || (area == Stm32Area::ram && address >= m_part.ram_program_start);
}

// Checks one byte only, so a caller that moves a block must have had its full length checked
// first. The pointer refers to a member buffer and is null outside every area.
const std::uint8_t* Stm32Memory::locate(std::uint32_t address) const {
  switch (area_of(address, 1)) {
    case Stm32Area::flash: return &m_flash[address - stm32_flash_start];
    case Stm32Area::ram: return &m_ram[address - stm32_ram_start];
    case Stm32Area::system: return &m_system[address - m_part.system_start];
    case Stm32Area::options: return &m_options[address - m_part.option_start];
    default: return nullptr;
  }
}

std::uint8_t* Stm32Memory::locate(std::uint32_t address) {
  // The cast to const selects the other overload; without it this function would call itself.
  // Removing const again is valid because this object and its buffers are not const here.
  return const_cast<std::uint8_t*>(static_cast<const Stm32Memory&>(*this).locate(address));
}

// A block that isn't wholly inside one area comes back entirely as 0xFF, with no partial data.
// That looks like erased flash, so a caller that must tell them apart asks readable() first.
std::vector<std::uint8_t> Stm32Memory::read(std::uint32_t address, std::size_t length) const {
  std::vector<std::uint8_t> out(length, 0xFF);
  if (!readable(address, length)) return out;
  const std::uint8_t* from = locate(address);
  std::copy_n(from, length, out.begin());
  return out;
}

std::uint32_t Stm32Memory::read_word(std::uint32_t address) const {
  const auto bytes = read(address, 4);
  // Little-endian: bytes 04 01 00 08 give 0x08000104. The top byte is widened to unsigned before
  // the shift, since a value from 0x80 up would otherwise reach the sign bit of int. An unreadable
  // address yields 0xFFFFFFFF.
  return bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (std::uint32_t{bytes[3]} << 24);
}

std::size_t Stm32Memory::page_of(std::uint32_t address) const {
  // Finds the first page that starts after the address; the one before it holds the address. With
  // 1 KiB pages, 0x08000400 finds page 2 and returns 1. The address must lie in flash: below its
  // start the subtraction would wrap.
  const auto it = std::upper_bound(m_pages.begin(), m_pages.end(), address,
                                   [](std::uint32_t a, const Page& p) { return a < p.address; });
  return static_cast<std::size_t>(it - m_pages.begin()) - 1;
}

bool Stm32Memory::page_protected(std::size_t page) const {
  // With 4 pages per sector, pages 4 to 7 belong to sector 1.
  return m_protected_sectors.contains(page / m_part.pages_per_sector);
}

Stm32Memory::WriteResult Stm32Memory::write(std::uint32_t address, const std::vector<std::uint8_t>& data) {
  // The whole range is checked before any byte changes, so a refused write leaves memory as it
  // was.
  if (!writable(address, data.size())) return WriteResult::refused;
  const Stm32Area area = area_of(address, data.size());
  // SRAM and option bytes are overwritten directly, with no erased check; only SRAM writes are
  // recorded in a range.
  if (area != Stm32Area::flash) {
    std::copy(data.begin(), data.end(), locate(address));
    if (area == Stm32Area::ram) widen(m_ram_written, address, address + static_cast<std::uint32_t>(data.size()));
    return WriteResult::written;
  }
  // Groups are counted from the start address and the last may be short: 10 bytes go as 4, 4 and
  // 2. The page is taken from a group's first byte, so a start address that is a multiple of 4
  // keeps each group within one page.
  for (std::size_t offset = 0; offset < data.size(); offset += flash_word) {
    const std::uint32_t word = address + static_cast<std::uint32_t>(offset);
    const std::size_t length = std::min(flash_word, data.size() - offset);
    const std::size_t page = page_of(word);
    // Comes before the erased check, so a programmed word in a protected sector doesn't stop the
    // write. The skipped words leave range and counters alone, and the result can still be
    // "written".
    if (page_protected(page)) continue;
    std::uint8_t* target = locate(word);
    // On this path the stored byte can differ from the data although the write succeeds: 0x3C over
    // 0xF0 leaves 0x30.
    if (sector_flash(m_part)) {
      // F2/F4/F7 flash has no check for erased words: programming only clears bits.
      for (std::size_t i = 0; i < length; ++i) target[i] &= data[offset + i];
    } else {
      // Groups programmed before this one stay programmed and recorded; nothing is rolled back.
      // Even data of 0xFF is refused over a word that isn't erased.
      if (!std::all_of(target, target + length, [](std::uint8_t b) { return b == 0xFF; })) return WriteResult::not_erased;
      std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(offset), length, target);
    }
    widen(m_flash_written, word, word + static_cast<std::uint32_t>(length));
    // Counts a page once per call: at the first group, or at the group that enters a new page. 256
    // bytes at 0x08000380 with 1 KiB pages add one to page 0 and, at 0x08000400, one to page 1.
    if (offset == 0 || (word - m_pages[page].address) < flash_word) ++m_write_counts[page];
  }
  return WriteResult::written;
}

bool Stm32Memory::erase_page(std::size_t page) {
  // The written range and the write counter survive an erase, so a later image of that range may
  // show 0xFF where data once was.
  if (page >= m_pages.size() || page_protected(page)) return false;
  const Page& p = m_pages[page];
  std::fill_n(m_flash.begin() + (p.address - stm32_flash_start), p.size, std::uint8_t{0xFF});
  ++m_erase_counts[page];
  return true;
}

bool Stm32Memory::erase_pages(std::size_t first, std::size_t count) {
  // A first pass checks every page before the second erases any, so one protected or nonexistent
  // page leaves them all untouched.
  for (std::size_t page = first; page < first + count; ++page) {
    if (page >= m_pages.size() || page_protected(page)) return false;
  }
  for (std::size_t page = first; page < first + count; ++page) erase_page(page);
  return true;
}

// Doesn't consult the protected sectors and leaves their protection set. The per-page counters
// rise as well, so erase_count includes mass erases.
void Stm32Memory::mass_erase() {
  std::fill(m_flash.begin(), m_flash.end(), std::uint8_t{0xFF});
  for (auto& count : m_erase_counts) ++count;
  ++m_mass_erases;
}

std::size_t Stm32Memory::sector_count() const {
  // Rounds up so that a partly filled last sector counts: 5 pages at 4 per sector give (5 + 3) / 4
  // = 2.
  return (m_pages.size() + m_part.pages_per_sector - 1) / m_part.pages_per_sector;
}

// Sectors count from 0. Protecting one twice changes nothing and still returns true.
bool Stm32Memory::protect_sector(std::size_t sector) {
  if (sector >= sector_count()) return false;
  m_protected_sectors.insert(sector);
  return true;
}

std::string Stm32Memory::hex(std::uint32_t first, std::uint32_t end) const {
  // Two lowercase digits per byte without separators: 0x0a, 0xff become "0aff". "end" is exclusive
  // and must not be below "first", or the unsigned length would wrap to a huge value.
  return fmt::format("{:02x}", fmt::join(read(first, end - first), ""));
}

// Keeps one enclosing range, so gaps are included: 0x08000000-0x08000100 followed by
// 0x08000400-0x08000500 becomes 0x08000000-0x08000500. The end is exclusive.
void Stm32Memory::widen(std::optional<std::pair<std::uint32_t, std::uint32_t>>& range, std::uint32_t first,
                        std::uint32_t end) {
  if (!range) {
    range.emplace(first, end);
    return;
  }
  range->first = std::min(range->first, first);
  range->second = std::max(range->second, end);
}

}  // namespace sim
