// The FPGA flash programmer on its own against the rig's FPGA board: the pin protocol with both
// bit orders, opening and its error texts, and the bounded wait for a busy flash.
#include "flashers/fpga/ftdi_flash.hpp"

#include <gtest/gtest.h>

#include <chrono>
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
  const ImageFile file(image);
  const std::uint32_t start = 0xFFF0 - 1000;
  {
    FtdiFlash programmer(vid, pid, interface_a, "1-1", c.order);
    programmer.pins().set_gpio(1, 0);
    programmer.commands().spi_power(true);
    EXPECT_EQ(programmer.image_size(file.path()), image.size());
    programmer.erase_range(start, image.size());
    programmer.program_file(file.path(), start, image.size());
    EXPECT_EQ(programmer.verify_file(file.path(), start, image.size()), 0);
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
  const ImageFile file(image);
  {
    FtdiFlash programmer(vid, pid, interface_a, "1-1", FtdiFlash::BitOrder::AsInFile);
    EXPECT_EQ(programmer.pins().samples_in_flight(), c.in_flight);
    programmer.pins().set_gpio(1, 0);
    EXPECT_EQ(programmer.identify_flash(), 2u * 1024 * 1024);
    programmer.erase_range(0, image.size());
    programmer.program_file(file.path(), 0, image.size());
    EXPECT_EQ(programmer.verify_file(file.path(), 0, image.size()), 0);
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
  const ImageFile file(Bytes{0x01, 0x02, 0xF0, 0x37});
  FtdiFlash programmer(vid, pid, interface_a, "1-1", FtdiFlash::BitOrder::Reversed);
  programmer.erase_range(0, 4);
  programmer.program_file(file.path(), 0, 4);
  EXPECT_EQ(board_report().at("image_hex"), "80400fec");
  EXPECT_EQ(programmer.verify_file(file.path(), 0, 4), 0);
  std::uint8_t stored[4] = {};
  programmer.commands().spi_read(0, stored, 4);
  EXPECT_EQ(hex(Bytes(stored, stored + 4)), "80400fec");
}

TEST(FtdiFlash, VerificationFindsAByteThatChangedAfterProgramming) {
  plug({chip({1}, flash({{"weak_cells", {{{"address", 700}, {"xor", 0x80}}}}}))});
  const ImageFile file(data(1000));
  FtdiFlash programmer(vid, pid, interface_a, "1-1", FtdiFlash::BitOrder::AsInFile);
  programmer.erase_range(0, 1000);
  programmer.program_file(file.path(), 0, 1000);
  EXPECT_EQ(programmer.verify_file(file.path(), 0, 1000), -1);
}

TEST(FtdiFlash, OpensTheIndexthChipWithTheIds) {
  plug({chip({1}), chip({2})});
  const ImageFile file(data(10));
  {
    FtdiFlash programmer(vid, pid, interface_a, 1, FtdiFlash::BitOrder::AsInFile);
    programmer.erase_range(0, 10);
    programmer.program_file(file.path(), 0, 10);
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
  plug({chip({1})});
  FtdiFlash programmer(vid, pid, interface_a, "1-1", FtdiFlash::BitOrder::AsInFile);
  expect_error<FtdiFlash::Error>([&] { programmer.image_size("/nonexistent/fpga.bin"); },
                                 "Can't open /nonexistent/fpga.bin for reading: No such file or directory");
}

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
