// Planning the range and the erase from the options, the image length and the part.
#include <gtest/gtest.h>

#include <string>

#include "flashers/stm32/bootloader/stm32_client.hpp"
#include "flashers/stm32/bootloader/stm32_protocol.hpp"
#include "tests/flashers/stm32/stm32_rig.hpp"

namespace {

struct RangeCase {
  const char* name;
  std::uint16_t pid;
  Stm32ClientOptions options;
  std::uint32_t length;
  Stm32Range expected;
};

void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

Stm32ClientOptions with(void (*set)(Stm32ClientOptions&)) {
  Stm32ClientOptions o;
  set(o);
  return o;
}

constexpr std::uint32_t F = 0x08000000;

const RangeCase range_cases[] = {
    // 0x410: 128 KiB in 1 KiB pages.
    {"ImageFillingTheFlashErasesAll", 0x410, {}, 0x20000, {F, F + 0x20000, 0, STM32_MASS_ERASE, true}},
    {"SmallImageErasesItsPagesRoundedUp", 0x410, {}, 5000, {F, F + 5000, 0, 5, true}},
    {"ImageLargerThanFlashIsCapped", 0x410, {}, 0x30000, {F, F + 0x20000, 0, STM32_MASS_ERASE, true}},
    {"StartInsideThePageCountsWholePages", 0x410,
     with([](Stm32ClientOptions& o) { o.start_given = true; o.start_address = F + 0x1200; }), 0x400,
     {F + 0x1200, F + 0x1600, 4, 2, true}},
    {"NoLengthNoPagesIsWholeFlash", 0x410, {}, 0, {F, F + 0x20000, 0, STM32_MASS_ERASE, true}},
    {"StartPageAndCount", 0x410, with([](Stm32ClientOptions& o) {
       o.start_page_given = true; o.start_page = 2; o.erase_given = true; o.erase_pages = 3; }),
     0, {F + 0x800, F + 0x1400, 2, 3, true}},
    {"StartPageToTheEnd", 0x410, with([](Stm32ClientOptions& o) { o.start_page_given = true; o.start_page = 100; }), 0,
     {F + 100 * 0x400, F + 0x20000, 100, 28, true}},
    {"RamIsNeverErased", 0x410, with([](Stm32ClientOptions& o) { o.start_given = true; o.start_address = 0x20000200; }),
     0x100000, {0x20000200, 0x20005000, 0, 0, false}},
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

}  // namespace

TEST_P(RangePlanning, StartEndAndErase) {
  const RangeCase& c = GetParam();
  Stm32Range range;
  ASSERT_EQ(stm32_plan_range(stm32_find_device(c.pid), &c.options, c.length, &range, nullptr), 0);
  EXPECT_EQ(range.start, c.expected.start);
  EXPECT_EQ(range.end, c.expected.end);
  EXPECT_EQ(range.first_page, c.expected.first_page);
  EXPECT_EQ(range.erase_count, c.expected.erase_count);
  EXPECT_EQ(range.erase, c.expected.erase);
}

INSTANTIATE_TEST_SUITE_P(Cases, RangePlanning, testing::ValuesIn(range_cases),
                         [](const testing::TestParamInfo<RangeCase>& info) { return std::string(info.param.name); });

TEST(RangePlanningErrors, StartPageBeyondTheFlash) {
  Stm32ClientOptions o;
  o.start_page_given = true;
  o.start_page = 200;
  Stm32Range range;
  stm32_rig::ConsoleCapture capture;
  const Stm32Console console = capture.console();
  EXPECT_EQ(stm32_plan_range(stm32_find_device(0x410), &o, 0, &range, &console), 1);
  EXPECT_EQ(capture.err, "Address range exceeds flash size.\n");
}

TEST(DeviceTable, HoldsTheKnownPartsInOrder) {
  EXPECT_EQ(stm32_device_count, 57u);
  EXPECT_EQ(stm32_devices[0].id, 0x440);
  EXPECT_EQ(stm32_devices[56].id, 0x9b0);
  const Stm32DeviceInfo* f4 = stm32_find_device(0x419);
  ASSERT_NE(f4, nullptr);
  EXPECT_EQ(page_to_address(f4, 12), 0x08090000u);  // 4 x 16K, 64K, 3 x 128K, 4 x 16K
  EXPECT_EQ(address_to_page(f4, 0x08000000), 0u);
  EXPECT_EQ(address_to_page(f4, 0x08000001), 1u);
  EXPECT_EQ(address_to_page(f4, 0x08010000), 4u);
  EXPECT_EQ(address_to_page(f4, 0x07FFFFFF), 0u);
  EXPECT_EQ(stm32_find_device(0x999), nullptr);
}
