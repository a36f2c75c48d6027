// What the programmer makes of the JEDEC ID a flash answers: whether any flash answered at all, and
// how many bytes from address 0 the 24-bit commands may write in it.
#include "flashers/fpga/spi_nor_commands.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Id = std::vector<std::uint8_t>;

constexpr std::size_t kib = 1024;
constexpr std::size_t mib = 1024 * kib;

struct IdCase {
  std::string name;
  Id id;
  std::size_t reachable;
};

void PrintTo(const IdCase& c, std::ostream* os) { *os << c.name; }

class ReachableSize : public testing::TestWithParam<IdCase> {};

TEST_P(ReachableSize, FollowsTheCapacityByteUpToSixteenMebibytes) {
  EXPECT_EQ(SpiNorCommands::reachable_size(GetParam().id), GetParam().reachable);
  EXPECT_FALSE(SpiNorCommands::nothing_answers(GetParam().id));
}

INSTANTIATE_TEST_SUITE_P(
    SpiNorCommands, ReachableSize,
    testing::Values(IdCase{"TwoMebibytePart", {0xEF, 0x40, 0x15}, 2 * mib},
                    IdCase{"OneSectorPart", {0xEF, 0x40, 0x10}, 64 * kib},
                    IdCase{"SixteenMebibytePart", {0xEF, 0x40, 0x18}, 16 * mib},
                    IdCase{"ThirtyTwoMebibytePartIsCutAtTheAddressLimit", {0x20, 0xBA, 0x19}, 16 * mib},
                    IdCase{"CapacityByteNamingNoSizeLeavesTheAddressLimit", {0x1F, 0x44, 0x01}, 16 * mib},
                    IdCase{"CapacityByteFarBeyondLeavesTheAddressLimit", {0xBF, 0x25, 0x41}, 16 * mib}),
    [](const testing::TestParamInfo<IdCase>& info) { return info.param.name; });

// Every capacity byte a flash may answer gives a whole number of 64 KiB sectors within what 24-bit
// addresses reach, so that an image that passes the check never wraps onto the start of the flash.
TEST(SpiNorCommands, EveryCapacityByteGivesWholeSectorsWithinTheAddressLimit) {
  for (int capacity = 0; capacity <= 0xFF; ++capacity) {
    const std::size_t size = SpiNorCommands::reachable_size({0xEF, 0x40, static_cast<std::uint8_t>(capacity)});
    EXPECT_TRUE(std::has_single_bit(size)) << capacity;
    EXPECT_GE(size, SpiNorCommands::sector_size) << capacity;
    EXPECT_LE(size, SpiNorCommands::address_limit) << capacity;
  }
}

TEST(SpiNorCommands, IdOfAllZerosOrAllOnesMeansNoFlashAnswers) {
  EXPECT_TRUE(SpiNorCommands::nothing_answers({0x00, 0x00, 0x00}));
  EXPECT_TRUE(SpiNorCommands::nothing_answers({0xFF, 0xFF, 0xFF}));
  EXPECT_FALSE(SpiNorCommands::nothing_answers({0xFF, 0xFF, 0x00}));
  EXPECT_FALSE(SpiNorCommands::nothing_answers({0x00, 0x00, 0x15}));
}

}  // namespace
