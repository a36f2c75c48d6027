// The FPGA flash programmer on its own against the rig's FPGA board: the pin protocol with both
// bit orders, opening and its error texts, and the bounded wait for a busy flash.
#include "flashers/fpga/ftdi_flash.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <system_error>
#include <ostream>

#include "tests/flashers/fpga/fpga_board.hpp"

// A namespace of this file's own, so that its `using namespace fpga_board` stays here when the build
// joins test files into one translation unit.
namespace ftdi_flash_test {
namespace {

using namespace fpga_board;
using nlohmann::json;

struct OrderCase {
  std::string name;
  FtdiFlash::BitOrder order;
  bool reversed;
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class ImageBitOrder : public testing::TestWithParam<OrderCase> {};

// An image that starts inside a page and crosses page and sector boundaries.
TEST_P(ImageBitOrder, ProgramsAndVerifiesAnImageAcrossPageAndSectorBoundaries) {
  const OrderCase& c = GetParam();
  plug({chip({1})});
  const Bytes image = data(3000, 9);
  const std::uint32_t start = 0xFFF0 - 1000;
  {
    FtdiFlash programmer(vid, pid, interface_a, "1-1", c.order);
    programmer.pins().set_gpio(1, 0);
    programmer.commands().spi_power(true);
    EXPECT_EQ(FtdiFlash::image_size(image), image.size());
    programmer.erase_range(start, image.size());
    programmer.program(image, start);
    EXPECT_EQ(programmer.verify(image, start), 0);
  }
  const json board = board_report();
  EXPECT_EQ(board.at("programmed_range"), json({{"start", start}, {"end", start + image.size()}}));
  EXPECT_EQ(board.at("image_hex"), hex(c.reversed ? reversed_bits(image) : image));
  EXPECT_EQ(board.at("sector_erases"), json({{"0x000000", 1}, {"0x010000", 1}}));
  EXPECT_EQ(board.at("refused"), json::object());
  EXPECT_FALSE(board.at("changed_while_not_in_reset").get<bool>());
  expect_chip_released();
}

INSTANTIATE_TEST_SUITE_P(FtdiFlash, ImageBitOrder,
                         testing::Values(OrderCase{"AsInFile", FtdiFlash::BitOrder::AsInFile, false},
                                         OrderCase{"Reversed", FtdiFlash::BitOrder::Reversed, true}),
                         [](const testing::TestParamInfo<OrderCase>& info) { return info.param.name; });

struct ChipTypeCase {
  std::string name;
  bool high_speed;
  std::size_t in_flight;  // the chip's receive buffer
};

void PrintTo(const ChipTypeCase& c, std::ostream* os) { *os << c.name; }

class ChipBuffers : public testing::TestWithParam<ChipTypeCase> {};

// Samples written ahead never fill the chip's receive buffer: its clock never stops and no write
// waits, on the FT2232D (128 bytes) as on the FT2232H (4 KiB), where 2048 samples ahead would
// block the FT2232D's writes.
TEST_P(ChipBuffers, ProgramsAndVerifiesWithTheSamplesInFlightTheChipHolds) {
  const ChipTypeCase& c = GetParam();
  plug({c.high_speed ? chip({1}) : full_speed(chip({1}))});
  const Bytes image = data(70000, 4);
  {
    FtdiFlash programmer(vid, pid, interface_a, "1-1", FtdiFlash::BitOrder::AsInFile);
    EXPECT_EQ(programmer.pins().samples_in_flight(), c.in_flight);
    programmer.pins().set_gpio(1, 0);
    EXPECT_EQ(programmer.identify_flash(), 2u * 1024 * 1024);
    programmer.erase_range(0, image.size());
    programmer.program(image, 0);
    EXPECT_EQ(programmer.verify(image, 0), 0);
  }
  EXPECT_EQ(board_report().at("image_hex"), hex(image));
  const json iface = interface_report();
  EXPECT_EQ(iface.at("receive_buffer_full"), 0);
  EXPECT_EQ(iface.at("write_timeouts"), 0);
}

INSTANTIATE_TEST_SUITE_P(FtdiFlash, ChipBuffers,
                         testing::Values(ChipTypeCase{"FullSpeedFt2232D", false, 128},
                                         ChipTypeCase{"HighSpeedFt2232H", true, 4096}),
                         [](const testing::TestParamInfo<ChipTypeCase>& info) { return info.param.name; });

TEST(FtdiFlash, ReversedBitOrderStoresOneAsEightyAndVerifiesTheReversedBytes) {
  plug({chip({1})});
  const Bytes image{0x01, 0x02, 0xF0, 0x37};
  FtdiFlash programmer(vid, pid, interface_a, "1-1", FtdiFlash::BitOrder::Reversed);
  programmer.erase_range(0, 4);
  programmer.program(image, 0);
  EXPECT_EQ(board_report().at("image_hex"), "80400fec");
  EXPECT_EQ(programmer.verify(image, 0), 0);
  std::uint8_t stored[4] = {};
  programmer.commands().spi_read(0, stored, 4);
  EXPECT_EQ(hex(Bytes(stored, stored + 4)), "80400fec");
}

TEST(FtdiFlash, VerificationFindsAByteThatChangedAfterProgramming) {
  plug({chip({1}, flash({{"weak_cells", {{{"address", 700}, {"xor", 0x80}}}}}))});
  const Bytes image = data(1000);
  FtdiFlash programmer(vid, pid, interface_a, "1-1", FtdiFlash::BitOrder::AsInFile);
  programmer.erase_range(0, 1000);
  programmer.program(image, 0);
  EXPECT_EQ(programmer.verify(image, 0), -1);
}

TEST(FtdiFlash, OpensTheIndexthChipWithTheIds) {
  plug({chip({1}), chip({2})});
  {
    FtdiFlash programmer(vid, pid, interface_a, 1, FtdiFlash::BitOrder::AsInFile);
    programmer.erase_range(0, 10);
    programmer.program(data(10), 0);
  }
  EXPECT_EQ(board_report(0).at("flash_changes"), 0);
  EXPECT_EQ(board_report(1).at("programmed_range").at("end"), 10);
}

struct OpenFailure {
  std::string name;
  std::function<void()> open;
  std::string message;
};

void PrintTo(const OpenFailure& c, std::ostream* os) { *os << c.name; }

class OpeningFails : public testing::TestWithParam<OpenFailure> {};

TEST_P(OpeningFails, WithItsTextAndLeavesTheChipAsItWas) {
  plug({chip({1})});
  expect_error<FtdiFlash::Error>(GetParam().open, GetParam().message);
  expect_chip_released();
}

INSTANTIATE_TEST_SUITE_P(
    FtdiFlash, OpeningFails,
    testing::Values(
        OpenFailure{"UnknownLocation", [] { FtdiFlash(vid, pid, interface_a, std::string("1-7"), FtdiFlash::BitOrder::AsInFile); },
                    "Can't find FTDI USB device for key 1-7"},
        OpenFailure{"IndexBeyondTheChips", [] { FtdiFlash(vid, pid, interface_a, 1, FtdiFlash::BitOrder::AsInFile); },
                    "Can't find FTDI USB device for VID 0x0403, PID 0x6010"},
        OpenFailure{"OtherProductId", [] { FtdiFlash(vid, 0x6014, interface_a, 0, FtdiFlash::BitOrder::AsInFile); },
                    "Can't find FTDI USB device for VID 0x0403, PID 0x6014"}),
    [](const testing::TestParamInfo<OpenFailure>& info) { return info.param.name; });

TEST(FtdiFlash, MissingImageFailsWithThePathAndTheSystemsReason) {
  expect_error<FtdiFlash::Error>([] { FtdiFlash::read_image("/nonexistent/fpga.bin"); },
                                 "Can't open /nonexistent/fpga.bin for reading: No such file or directory");
}

TEST(FtdiFlash, ReadsTheImageFileWholeAcrossItsReadBlocks) {
  const Bytes image = data(3 * 65536 + 7, 2);
  const ImageFile file(image);
  EXPECT_EQ(FtdiFlash::read_image(file.path()), image);
}

struct LengthCase {
  std::string name;
  std::string path;      // a kernel file whose read ends at another length than it claims
  bool reads_short;      // it claims more than a read gives (else less)
};

void PrintTo(const LengthCase& c, std::ostream* os) { *os << c.name; }

class ImageReadOfAnotherLength : public testing::TestWithParam<LengthCase> {};

// A read that ends at another length than the file had when it was opened means the file changed
// under the reader: a file cut while it is read would be written short. Kernel files give such
// reads every time: a sysfs attribute claims 4096 bytes and gives a few, a /proc file claims none.
TEST_P(ImageReadOfAnotherLength, IsRefusedInsteadOfTakenForTheImage) {
  const LengthCase& c = GetParam();
  std::error_code error;
  const auto claimed = std::filesystem::file_size(c.path, error);
  if (error || !std::filesystem::is_regular_file(c.path) || (claimed == 0) == c.reads_short) {
    GTEST_SKIP() << c.path << " is not a kernel file of that kind here";
  }
  const std::string prefix = "The firmware file " + c.path + " changed while it was read: ";
  try {
    FtdiFlash::read_image(c.path);
    ADD_FAILURE() << "read as an image";
  } catch (const FtdiFlash::Error& refused) {
    const std::string what = refused.what();
    EXPECT_EQ(what.substr(0, prefix.size()), prefix) << what;
    EXPECT_TRUE(what.ends_with(fmt::format(" where it had {}", claimed))) << what;
  }
}

INSTANTIATE_TEST_SUITE_P(FtdiFlash, ImageReadOfAnotherLength,
                         testing::Values(LengthCase{"ShorterThanItClaims", "/sys/devices/system/cpu/online", true},
                                         LengthCase{"LongerThanItClaims", "/proc/self/stat", false}),
                         [](const testing::TestParamInfo<LengthCase>& info) { return info.param.name; });

TEST(FtdiFlash, FlashThatStaysBusyFailsOnceTheWaitIsOverAndReleasesTheChip) {
  plug({chip({1}, flash({{"sector_erase_ms", 2'000'000'000}}))});
  {
    FtdiFlash programmer(vid, pid, interface_a, "1-1", FtdiFlash::BitOrder::AsInFile);
    programmer.commands().m_busy_limits.sector_erase = std::chrono::milliseconds(300);
    expect_error<FtdiFlash::Error>([&] { programmer.erase_range(0, 100); },
                                   "SPI flash did not finish the sector erase within 0.3 s");
  }
  expect_chip_released();
}

}  // namespace
}  // namespace ftdi_flash_test
