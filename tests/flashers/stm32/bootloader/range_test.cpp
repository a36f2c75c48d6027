// Planning the range and the erase from the options, the image length and the part.
#include <gtest/gtest.h>

#include <string>

#include "flashers/stm32/bootloader/stm32_client.hpp"
#include "flashers/stm32/bootloader/stm32_protocol.hpp"
#include "tests/flashers/stm32/stm32_rig.hpp"

namespace {

// One planning input with its result. A length of 0 means that no image length is known, and
// expected lists start, end (exclusive), first page, page count and whether to erase.
struct RangeCase {
  const char* name;
  std::uint16_t pid;
  Stm32ClientOptions options;
  std::uint32_t length;
  Stm32Range expected;
};

// GoogleTest finds this by the argument's type, so it has to stay in the same namespace as
// RangeCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

// Builds options in place for the tables: the defaults with a few fields changed. Only a lambda
// without captures converts to this pointer type; F can still be used inside one because it is a
// namespace-scope constant.
Stm32ClientOptions with(void (*set)(Stm32ClientOptions&)) {
  Stm32ClientOptions o;
  set(o);
  return o;
}

constexpr std::uint32_t F = 0x08000000;

// Counts follow the pages touched, not the length alone: 5000 / 1024 rounds up to 5, and 0x400
// bytes from offset 0x1200 reach from page 4 into page 5, so 2. On 0x413, 0x14000 bytes are 80
// KiB: four 16 KiB sectors and part of the 64 KiB one, so 5.
const RangeCase range_cases[] = {
    // 0x410: 128 KiB in 1 KiB pages.
    {"ImageFillingTheFlashErasesAll", 0x410, {}, 0x20000, {F, F + 0x20000, 0, STM32_MASS_ERASE, true}},
    {"SmallImageErasesItsPagesRoundedUp", 0x410, {}, 5000, {F, F + 5000, 0, 5, true}},
    {"StartInsideThePageCountsWholePages", 0x410,
     with([](Stm32ClientOptions& o) { o.start_given = true; o.start_address = F + 0x1200; }), 0x400,
     {F + 0x1200, F + 0x1600, 4, 2, true}},
    {"NoLengthNoPagesIsWholeFlash", 0x410, {}, 0, {F, F + 0x20000, 0, STM32_MASS_ERASE, true}},
    {"StartPageAndCount", 0x410, with([](Stm32ClientOptions& o) {
       // Page 2 starts at 2 * 0x400 = 0x800, and three pages end at 0x800 + 0xC00 = 0x1400.
       o.start_page_given = true; o.start_page = 2; o.erase_given = true; o.erase_pages = 3; }),
     0, {F + 0x800, F + 0x1400, 2, 3, true}},
    {"StartPageToTheEnd", 0x410, with([](Stm32ClientOptions& o) { o.start_page_given = true; o.start_page = 100; }), 0,
     {F + 100 * 0x400, F + 0x20000, 100, 28, true}},
    {"RamIsNeverErased", 0x410, with([](Stm32ClientOptions& o) { o.start_given = true; o.start_address = 0x20000200; }),
     0x4E00, {0x20000200, 0x20005000, 0, 0, false}},
    {"EraseCountZeroKeepsTheRangeAndErasesNothing", 0x410, with([](Stm32ClientOptions& o) {
       // Turning the erase off must not shrink the range, which still spans the whole flash.
       o.erase_given = true; o.no_erase = true; }),
     0, {F, F + 0x20000, 0, 0, false}},
    {"EraseCountZeroWithAnImage", 0x410, with([](Stm32ClientOptions& o) {
       o.erase_given = true; o.no_erase = true; }),
     5000, {F, F + 5000, 0, 0, false}},
    {"StartPageAndCountUpToTheLastPage", 0x410, with([](Stm32ClientOptions& o) {
       // 120 + 8 = 128 ends exactly at the end of the flash and is still accepted; a count of 9 is
       // refused in range_errors.
       o.start_page_given = true; o.start_page = 120; o.erase_given = true; o.erase_pages = 8; }),
     0, {F + 120 * 0x400, F + 0x20000, 120, 8, true}},
    {"OptionBytesEndInclusive", 0x410,
     with([](Stm32ClientOptions& o) { o.start_given = true; o.start_address = 0x1ffff800; }), 0,
     {0x1ffff800, 0x1ffff810, 0, 0, false}},
    {"OutsideEveryMemoryTakesFourBytes", 0x410,
     with([](Stm32ClientOptions& o) { o.start_given = true; o.start_address = 0x40000000; }), 0,
     {0x40000000, 0x40000004, 0, 0, false}},
    // 0x413: sectors of 16, 16, 16, 16, 64, 128 KiB.
    {"MixedSectorSizes", 0x413, {}, 0x14000, {F, F + 0x14000, 0, 5, true}},
};

class RangePlanning : public testing::TestWithParam<RangeCase> {};

TEST_P(RangePlanning, StartEndAndErase) {
  const RangeCase& c = GetParam();
  Stm32Range range;
  // These cases must succeed, so no console is passed. ASSERT ends the test on failure, before the
  // fields of a range that may not have been filled are compared.
  ASSERT_EQ(stm32_plan_range(stm32_find_device(c.pid), &c.options, c.length, &range, nullptr), 0);
  EXPECT_EQ(range.start, c.expected.start);
  EXPECT_EQ(range.end, c.expected.end);
  EXPECT_EQ(range.first_page, c.expected.first_page);
  EXPECT_EQ(range.erase_count, c.expected.erase_count);
  EXPECT_EQ(range.erase, c.expected.erase);
}

// The case names become test names, so they must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, RangePlanning, testing::ValuesIn(range_cases),
                         [](const testing::TestParamInfo<RangeCase>& info) { return std::string(info.param.name); });

struct RangeErrorCase {
  const char* name;
  Stm32ClientOptions options;
  std::uint32_t length;
  const char* message;
};

void PrintTo(const RangeErrorCase& c, std::ostream* os) { *os << c.name; }

// 0x410: 128 KiB of flash in 1 KiB pages, program RAM 0x20000200 to 0x20005000.
const RangeErrorCase range_errors[] = {
    {"ImageOneByteLargerThanTheFlash", with([](Stm32ClientOptions& o) { o.operation = STM32_OP_WRITE; }), 0x20001,
     "The image of 131073 bytes at 0x08000000 does not fit: the flash has room for 131072 bytes from there\n"},
    {"ImageFromItsBasePastTheFlashEnd", with([](Stm32ClientOptions& o) {
       // 0x20000 - 0x1F000 leaves 0x1000 = 4096 bytes, and the image is one byte longer.
       o.operation = STM32_OP_WRITE; o.start_given = true; o.start_address = F + 0x1F000; }), 0x1001,
     "The image of 4097 bytes at 0x0801f000 does not fit: the flash has room for 4096 bytes from there\n"},
    {"ReadPastTheRamEnd", with([](Stm32ClientOptions& o) {
       // 0x20005000 - 0x20004F00 leaves 0x100 = 256 bytes, one less than asked for.
       o.operation = STM32_OP_READ; o.start_given = true; o.start_address = 0x20004F00; }), 0x101,
     "The range of 257 bytes at 0x20004f00 does not fit: the RAM has room for 256 bytes from there\n"},
    {"OutsideEveryMemoryPast4GiB", with([](Stm32ClientOptions& o) {
       // 0xFFFFFFFC + 4 is 2^32, which wraps to 0 in 32 bits, so the exclusive end could not be
       // stored even though the last byte still has an address.
       o.start_given = true; o.start_address = 0xFFFFFFFC; }), 0,
     "The range of 4 bytes at 0xfffffffc runs to the end of the 4 GiB address space or past it\n"},
    {"StartPageBeyondTheFlash", with([](Stm32ClientOptions& o) { o.start_page_given = true; o.start_page = 200; }), 0,
     "Address range exceeds flash size.\n"},
    {"StartPageAtTheFlashEnd", with([](Stm32ClientOptions& o) { o.start_page_given = true; o.start_page = 128; }), 0,
     "Address range exceeds flash size.\n"},
    {"PageCountPastTheFlashEnd", with([](Stm32ClientOptions& o) {
       // 120 + 9 = 129, one page past the 128 of this part.
       o.start_page_given = true; o.start_page = 120; o.erase_given = true; o.erase_pages = 9; }), 0,
     "Address range exceeds flash size.\n"},
    {"LargestStartPageAndCount", with([](Stm32ClientOptions& o) {
       // The sum of 131070 does not fit 16 bits; cut to that width it would look like 65534.
       o.start_page_given = true; o.start_page = 0xFFFF; o.erase_given = true; o.erase_pages = 0xFFFF; }), 0,
     "Address range exceeds flash size.\n"},
};

class RangePlanningErrors : public testing::TestWithParam<RangeErrorCase> {};

TEST_P(RangePlanningErrors, AreRefusedWithTheirMessage) {
  const RangeErrorCase& c = GetParam();
  Stm32Range range;
  // The console writes into this object, so it has to outlive the planning call.
  stm32_rig::ConsoleCapture capture;
  const Stm32Console console = capture.console();
  EXPECT_EQ(stm32_plan_range(stm32_find_device(0x410), &c.options, c.length, &range, &console), 1);
  EXPECT_EQ(capture.err, c.message);
}

INSTANTIATE_TEST_SUITE_P(Cases, RangePlanningErrors, testing::ValuesIn(range_errors),
                         [](const testing::TestParamInfo<RangeErrorCase>& info) { return std::string(info.param.name); });

TEST(DeviceTable, HoldsTheKnownPartsInOrder) {
  EXPECT_EQ(stm32_device_count, 57u);
  EXPECT_EQ(stm32_devices[0].id, 0x440);
  EXPECT_EQ(stm32_devices[56].id, 0x9b0);
  const Stm32DeviceInfo* f4 = stm32_find_device(0x419);
  ASSERT_NE(f4, nullptr);
  // Pages 0 to 11 take 64 + 64 + 384 + 64 = 576 KiB = 0x90000, which is where page 12 begins.
  EXPECT_EQ(page_to_address(f4, 12), 0x08090000u);  // 4 x 16K, 64K, 3 x 128K, 4 x 16K
  EXPECT_EQ(address_to_page(f4, 0x08000000), 0u);
  // An address inside a page gives the number of the next page, so an end address yields the count
  // of pages up to it. An address below the flash gives 0.
  EXPECT_EQ(address_to_page(f4, 0x08000001), 1u);
  EXPECT_EQ(address_to_page(f4, 0x08010000), 4u);
  EXPECT_EQ(address_to_page(f4, 0x07FFFFFF), 0u);
  EXPECT_EQ(stm32_find_device(0x999), nullptr);
}

}  // namespace
