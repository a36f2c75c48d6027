// Planning the address range and the erase of a run from the options and the image length.
#include "flashers/stm32/bootloader/stm32_client.hpp"
#include "flashers/stm32/bootloader/stm32_protocol.hpp"

namespace {

constexpr const char* msg_range_exceeds = "Address range exceeds flash size.\n";
// Length given to a start address outside the known regions when no length was asked for.
constexpr std::uint32_t default_span = 4;

// A length of 0 means "up to the limit". The sum is made in 64 bits, because a start near the top
// of the address space would wrap to a small end that slips under the limit.
std::uint32_t capped_end(std::uint32_t start, std::uint32_t length, std::uint32_t limit) {
  if (length == 0) return limit;
  const std::uint64_t end = std::uint64_t{start} + length;
  return end > limit ? limit : static_cast<std::uint32_t>(end);
}

// Whole pages between the flash start and an address inside the flash.
std::uint32_t whole_pages_before(const Stm32DeviceInfo* dev, std::uint32_t address) {
  // Rounds down: with 1 KiB pages, an address 0x600 past the flash start gives 1, since page 1
  // begins at 0x400 and page 2 at 0x800 lies beyond it.
  std::uint32_t page = 0;
  while (page_to_address(dev, page + 1) <= address) ++page;
  return page;
}

}  // namespace

// A given start address wins over the page options, and a length without one counts from the flash
// start. The page options count only when both are absent.
int stm32_plan_range(const Stm32DeviceInfo* dev, const Stm32ClientOptions* o, std::uint32_t length,
                     Stm32Range* r, const Stm32Console* console) {
  const std::uint32_t flash_start = dev->flash_start;
  const std::uint32_t flash_end = dev->flash_end;
  *r = Stm32Range{};
  r->erase = !o->no_erase;
  std::uint32_t start = flash_start;
  if (o->start_given) {
    start = o->start_address;
  } else if (length == 0) {
    if (!o->start_page_given && !o->erase_given) {
      r->start = flash_start;
      r->end = flash_end;
      r->erase_count = STM32_MASS_ERASE;
      return 0;
    }
    const std::uint32_t page = o->start_page;
    r->start = page_to_address(dev, page);
    if (r->start > flash_end) {
      stm32_puts(console, STM32_CONSOLE_ERROR, msg_range_exceeds);
      return 1;
    }
    r->first_page = page;
    if (o->erase_given && o->erase_pages != 0) {
      const std::uint32_t end = page_to_address(dev, page + o->erase_pages);
      r->end = end > flash_end ? flash_end : end;
      r->erase_count = o->erase_pages;
    } else {
      r->end = flash_end;
      r->erase_count = address_to_page(dev, flash_end) - page;
    }
    // Starting at page 0 and reaching the flash end covers the whole flash, so the page count
    // gives way to the mass erase value.
    if (page == 0 && r->end == flash_end) r->erase_count = STM32_MASS_ERASE;
    return 0;
  }
  r->start = start;

  if (start >= flash_start && start < flash_end) {
    r->end = capped_end(start, length, flash_end);
  } else {
    // Only flash is erased by pages, so a start anywhere else cancels the erase even if the
    // options allow it.
    r->erase = false;
    if (start >= dev->ram_start && start < dev->ram_end) {
      r->end = capped_end(start, length, dev->ram_end);
    } else if (start >= dev->option_start && start <= dev->option_end) {
      // option_end is inclusive, unlike the other region ends, hence the added 1.
      r->end = capped_end(start, length, dev->option_end + 1);
    } else if (start >= dev->system_start && start < dev->system_end) {
      r->end = capped_end(start, length, dev->system_end);
    } else {
      r->end = start + (length ? length : default_span);
    }
  }

  const bool in_flash = start >= flash_start && start < flash_end;
  // The first page rounds down and address_to_page rounds up, so partly covered pages are
  // included. With 1 KiB pages, a range from 0x600 to 0xA00 past the flash start gives first page
  // 1 and count 3 - 1 = 2.
  r->first_page = in_flash ? whole_pages_before(dev, start) : 0;
  if (r->first_page == 0 && r->end == flash_end) {
    r->erase_count = STM32_MASS_ERASE;
  } else {
    r->erase_count = address_to_page(dev, r->end) - r->first_page;
  }
  return 0;
}
