// Planning the address range and the erase of a run from the options and the image length.
#include "flashers/stm32/bootloader/stm32_client.hpp"
#include "flashers/stm32/bootloader/stm32_protocol.hpp"

namespace {

constexpr const char* msg_range_exceeds = "Address range exceeds flash size.\n";
constexpr const char* msg_does_not_fit = "%s of %u bytes at 0x%08x does not fit: the %s has room for %u bytes from there\n";
constexpr const char* msg_past_4gib = "The range of %u bytes at 0x%08x runs to the end of the 4 GiB address space or past it\n";
constexpr const char* what_image = "The image";
constexpr const char* what_range = "The range";
constexpr std::uint32_t default_span = 4;
constexpr std::uint64_t address_space_end = 0x100000000ULL;

// A memory of the part: from `start` up to `end` (exclusive).
struct Memory {
  const char* name;
  std::uint32_t start;
  std::uint64_t end;
};

// Whole pages between the flash start and an address inside the flash.
std::uint32_t whole_pages_before(const Stm32DeviceInfo* dev, std::uint32_t address) {
  std::uint32_t page = 0;
  while (page_to_address(dev, page + 1) <= address) ++page;
  return page;
}

// The range given by a start page and a page count, when no length is known.
int plan_pages(const Stm32DeviceInfo* dev, const Stm32ClientOptions* o, Stm32Range* r, const Stm32Console* console) {
  const std::uint32_t pages = address_to_page(dev, dev->flash_end);
  const std::uint32_t page = o->start_page;
  const bool counted = o->erase_given && o->erase_pages != 0;
  if (page >= pages || (counted && std::uint64_t{page} + o->erase_pages > pages)) {
    stm32_puts(console, STM32_CONSOLE_ERROR, msg_range_exceeds);
    return 1;
  }
  r->start = page_to_address(dev, page);
  r->first_page = page;
  r->end = counted ? page_to_address(dev, page + o->erase_pages) : dev->flash_end;
  r->erase_count = counted ? o->erase_pages : pages - page;
  if (page == 0 && r->end == dev->flash_end) r->erase_count = STM32_MASS_ERASE;
  return 0;
}

}  // namespace

int stm32_plan_range(const Stm32DeviceInfo* dev, const Stm32ClientOptions* o, std::uint32_t length,
                     Stm32Range* r, const Stm32Console* console) {
  const std::uint32_t flash_start = dev->flash_start;
  const std::uint32_t flash_end = dev->flash_end;
  *r = Stm32Range{};
  r->erase = !o->no_erase;
  if (!o->start_given && length == 0) {
    if (!o->start_page_given && !o->erase_given) {
      r->start = flash_start;
      r->end = flash_end;
      r->erase_count = STM32_MASS_ERASE;
    } else if (plan_pages(dev, o, r, console) != 0) {
      return 1;
    }
    if (!r->erase) r->erase_count = 0;  // -e 0: the range stays, nothing is erased
    return 0;
  }
  const std::uint32_t start = o->start_given ? o->start_address : flash_start;
  r->start = start;

  const Memory memories[] = {
      {"flash", flash_start, flash_end},
      {"RAM", dev->ram_start, dev->ram_end},
      {"option bytes", dev->option_start, std::uint64_t{dev->option_end} + 1},
      {"system memory", dev->system_start, dev->system_end},
  };
  const Memory* memory = nullptr;
  for (const Memory& m : memories) {
    if (start >= m.start && start < m.end) {
      memory = &m;
      break;
    }
  }
  if (memory) {
    // An image or range that does not fit its memory is refused whole: cutting it would report a
    // success with part of the image missing.
    const std::uint64_t room = memory->end - start;
    if (length > room) {
      stm32_print(console, STM32_CONSOLE_ERROR, msg_does_not_fit,
                  o->operation == STM32_OP_WRITE ? what_image : what_range, length, start, memory->name,
                  static_cast<unsigned>(room));
      return 1;
    }
    r->end = static_cast<std::uint32_t>(length == 0 ? memory->end : start + length);
  } else {
    const std::uint64_t end = std::uint64_t{start} + (length ? length : default_span);
    if (end >= address_space_end) {
      stm32_print(console, STM32_CONSOLE_ERROR, msg_past_4gib, length ? length : default_span, start);
      return 1;
    }
    r->end = static_cast<std::uint32_t>(end);
  }

  const bool in_flash = memory == &memories[0];
  if (!in_flash || !r->erase) {
    r->erase = false;
    r->first_page = in_flash ? whole_pages_before(dev, start) : 0;
    return 0;
  }
  r->first_page = whole_pages_before(dev, start);
  r->erase_count = r->first_page == 0 && r->end == flash_end ? STM32_MASS_ERASE
                                                             : address_to_page(dev, r->end) - r->first_page;
  return 0;
}
