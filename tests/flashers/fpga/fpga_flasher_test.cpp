// The FPGA flasher against the rig's FPGA board: what ends up in the SPI flash, what the FPGA's
// reset line did, the progress the update run sees, and the way out of every failure.
#include "flashers/fpga/fpga_flasher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string_view>
#include <vector>

#include "config/download.hpp"
#include "tests/flashers/fpga/fpga_board.hpp"
#include "tests/flashers/progress_report.hpp"
#include "flashers/flasher_factory.hpp"

void PrintTo(IFlasher::State state, std::ostream* os) { *os << "State " << static_cast<int>(state); }

// A namespace of this file's own, so that its `using namespace fpga_board` stays here when the build
// joins test files into one translation unit.
namespace fpga_flasher_test {
namespace {

using namespace fpga_board;
using nlohmann::json;

using flasher_test::ProgressReport;


class FpgaFlasherTest : public testing::Test {
 protected:
  // Runs the flasher and keeps every progress report.
  bool run(IFlasher& flasher, const std::string& path) {
    flasher.m_progress_callback = [this](IFlasher::State state, int per_mille, int done, int total, bool cancellable) {
      reports.push_back({state, per_mille, done, total, cancellable});
    };
    return flasher.flash(path, CancelToken{});
  }

  std::vector<int> totals(IFlasher::State state) const {
    std::vector<int> out;
    for (const auto& r : reports)
      if (r.state == state) out.push_back(r.total);
    return out;
  }

  std::vector<ProgressReport> reports;
};

std::vector<bool> reset_changes(const json& board) {
  std::vector<bool> out;
  for (const auto& change : board.at("reset_history")) out.push_back(change.at("asserted").get<bool>());
  return out;
}

TEST_F(FpgaFlasherTest, FactoryBuiltFlasherWritesTheBitReversedImageWhileTheFpgaIsHeldInReset) {
  plug({chip({2, 3}), chip({4, 2})});
  const Bytes image = data(70000);
  const ImageFile file(image);
  auto flasher = make_flasher(
      {{"id", "fpga"}, {"params", {{"vid", "0x0403"}, {"pid", "0x6010"}, {"interface", "1"}, {"location", "1-4.2"}}}},
      {{"method", "fpgaflasher"}, {"connection", "fpga"}});
  testing::internal::CaptureStdout();
  EXPECT_TRUE(run(*flasher, file.path()));
  const std::string out = testing::internal::GetCapturedStdout();

  EXPECT_NE(out.find("flash ID: 0xEF 0x40 0x15\n"), std::string::npos) << out;
  const json board = board_report(1);
  EXPECT_EQ(board.at("image_hex"), hex(reversed_bits(image)));
  EXPECT_EQ(board.at("programmed_range"), json({{"start", 0}, {"end", image.size()}}));
  EXPECT_TRUE(board.at("blank_outside_programmed_range").get<bool>());
  EXPECT_EQ(board.at("sector_erases"), json({{"0x000000", 1}, {"0x010000", 1}}));
  EXPECT_EQ(board.at("refused"), json::object());
  // Held in reset for the whole change, then the reset pulse: released, held, released.
  EXPECT_FALSE(board.at("changed_while_not_in_reset").get<bool>());
  EXPECT_EQ(reset_changes(board), (std::vector<bool>{true, false, true, false}));
  EXPECT_FALSE(board.at("reset_asserted").get<bool>());
  EXPECT_EQ(board_report(0).at("flash_changes"), 0);
  expect_chip_released(1);
}

struct ImageCase {
  std::string name;
  Bytes image;
  std::size_t programmed;   // bytes that reach the flash
  int erase_total;          // end of the erased sectors
  json sectors;             // sector erases
};

void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.name; }

class ImageShape : public FpgaFlasherTest, public testing::WithParamInterface<ImageCase> {};

TEST_P(ImageShape, ProgramsAndVerifiesTheImageWithoutTrailingErasedBlocks) {
  const ImageCase& c = GetParam();
  plug({chip({1})});
  const ImageFile file(c.image);
  FpgaFlasher flasher(vid, pid, interface_a, "");
  EXPECT_TRUE(run(flasher, file.path()));

  const json board = board_report();
  const Bytes programmed(c.image.begin(), c.image.begin() + static_cast<std::ptrdiff_t>(c.programmed));
  EXPECT_EQ(board.at("programmed_range").at("end"), c.programmed);
  EXPECT_EQ(board.at("image_hex"), hex(reversed_bits(programmed)));
  EXPECT_EQ(board.at("sector_erases"), c.sectors);
  for (const int total : totals(IFlasher::State::Erasing)) EXPECT_TRUE(total == c.erase_total || total == static_cast<int>(c.programmed)) << total;
  const auto program = totals(IFlasher::State::Programming);
  const auto verify = totals(IFlasher::State::Verifying);
  EXPECT_TRUE(std::all_of(program.begin(), program.end(), [&](int t) { return t == static_cast<int>(c.programmed); }));
  EXPECT_TRUE(std::all_of(verify.begin(), verify.end(), [&](int t) { return t == static_cast<int>(c.programmed); }));
  EXPECT_FALSE(verify.empty());
}

INSTANTIATE_TEST_SUITE_P(
    FpgaFlasher, ImageShape,
    testing::Values(
        ImageCase{"LastFourKibErasedAreLeftOut", data(20480) + Bytes(4096, 0xFF), 20480, 65536, {{"0x000000", 1}}},
        ImageCase{"HundredThousandBytesEraseTwoSectors", data(100000), 100000, 131072, {{"0x000000", 1}, {"0x010000", 1}}},
        ImageCase{"ShortTailAfterAnErasedBlockIsKept", data(512) + Bytes(256, 0xFF) + data(100, 3), 868, 65536, {{"0x000000", 1}}},
        ImageCase{"ErasedBlocksInsideTheImageAreKept", data(256) + Bytes(512, 0xFF) + data(256, 5), 1024, 65536, {{"0x000000", 1}}}),
    [](const testing::TestParamInfo<ImageCase>& info) { return info.param.name; });

struct CheckedImageCase {
  std::string name;
  std::vector<std::string> digests;   // the members the file entry gives: "md5", "sha256"
  std::optional<std::size_t> cut_to;  // the file's length once it was checked; nullopt: unchanged
  std::string message;                // "" when the image is written; "{}" stands for its path
};

void PrintTo(const CheckedImageCase& c, std::ostream* os) { *os << c.name; }

class CheckedImage : public FpgaFlasherTest, public testing::WithParamInterface<CheckedImageCase> {};

// The entry's digests were computed on the file as the update's own check saw it; the file is then
// cut, as a file that shrank between that check and the flasher. The flasher checks the bytes it
// reads, once, and writes only those: a cut file is refused before anything is erased.
TEST_P(CheckedImage, IsWrittenOnlyWhenTheBytesReadMatchTheEntry) {
  const CheckedImageCase& c = GetParam();
  plug({chip({1})});
  const Bytes image = data(70000);
  const ImageFile file(image);
  json entry = {{"method", "fpgaflasher"}, {"connection", "fpga"}};
  for (const std::string& digest : c.digests) {
    entry[digest] = digest == "md5" ? md5_of_file(file.path()) : sha256_of_file(file.path());
  }
  if (c.cut_to) std::filesystem::resize_file(file.path(), *c.cut_to);
  auto flasher = make_flasher(
      {{"id", "fpga"}, {"params", {{"vid", "0x0403"}, {"pid", "0x6010"}, {"interface", "1"}, {"location", "1-1"}}}},
      entry);
  testing::internal::CaptureStdout();
  std::string error;
  try {
    EXPECT_TRUE(run(*flasher, file.path()));
  } catch (const IFlasher::Error& failure) {
    error = failure.what();
  }
  testing::internal::GetCapturedStdout();

  const json board = board_report();
  if (c.message.empty()) {
    EXPECT_EQ(error, "");
    const Bytes written(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(c.cut_to.value_or(image.size())));
    EXPECT_EQ(board.at("image_hex"), hex(reversed_bits(written)));
    return;
  }
  EXPECT_EQ(error, fmt::format(fmt::runtime(c.message), file.path()));
  EXPECT_EQ(board.at("flash_changes"), 0);
  EXPECT_EQ(board.at("sector_erases"), json::object());
  EXPECT_EQ(board.at("page_programs"), 0);
  expect_chip_released();
}

INSTANTIATE_TEST_SUITE_P(
    FpgaFlasher, CheckedImage,
    testing::Values(
        CheckedImageCase{"UnchangedWithBothDigests", {"md5", "sha256"}, std::nullopt, ""},
        CheckedImageCase{"CutInHalfAgainstItsMd5", {"md5"}, 35000,
                         "Checking: The firmware file {} does not match the md5 its entry gives"},
        CheckedImageCase{"CutAtASectorAgainstItsSha256", {"sha256"}, 65536,
                         "Checking: The firmware file {} does not match the sha256 its entry gives"},
        CheckedImageCase{"OneByteShortAgainstBoth", {"md5", "sha256"}, 69999,
                         "Checking: The firmware file {} does not match the sha256 its entry gives"},
        // korvex-flash may be given a component without digests: there is nothing to hold the
        // file to, and what it holds is written.
        CheckedImageCase{"EntryWithoutDigestsTakesTheFileAsItIs", {}, 35000, ""}),
    [](const testing::TestParamInfo<CheckedImageCase>& info) { return info.param.name; });

TEST_F(FpgaFlasherTest, PerMilleRisesThroughTheThreePhasesAlsoBeyondThreeMegabytes) {
  plug({chip({1}, flash({{"jedec_id", "EF4016"}}))});
  const ImageFile file(data(3'200'000));
  FpgaFlasher flasher(vid, pid, interface_a, "");
  EXPECT_TRUE(run(flasher, file.path()));

  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front().per_mille, 0);
  EXPECT_EQ(reports.back().per_mille, 1000);
  int last = 0;
  for (const auto& r : reports) {
    EXPECT_GE(r.per_mille, last);
    EXPECT_FALSE(r.cancellable);
    last = r.per_mille;
    switch (r.state) {
      case IFlasher::State::Checking: EXPECT_EQ(r.per_mille, 0); break;
      case IFlasher::State::Erasing: EXPECT_LE(r.per_mille, 50); break;
      case IFlasher::State::Programming: EXPECT_TRUE(r.per_mille >= 50 && r.per_mille <= 750) << r.per_mille; break;
      case IFlasher::State::Verifying: EXPECT_TRUE(r.per_mille >= 750 && r.per_mille <= 1000) << r.per_mille; break;
      default: ADD_FAILURE() << "unexpected state " << static_cast<int>(r.state);
    }
  }
  const auto phase_end = [&](IFlasher::State state) {
    int value = -1;
    for (const auto& r : reports)
      if (r.state == state) value = r.per_mille;
    return value;
  };
  EXPECT_EQ(phase_end(IFlasher::State::Erasing), 50);
  EXPECT_EQ(phase_end(IFlasher::State::Programming), 750);
}

struct RefusalCase {
  std::string name;
  json chip;                 // the flasher writes through interface A
  // Made by the test: an image of 16 MiB built with the cases would be built (and copied) by
  // every process of this test binary.
  std::function<Bytes()> image;
  std::string message;       // "{}" stands for the image's path
  std::vector<bool> reset;   // what the board's reset line did
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

// A chip whose interface A is not the FPGA board's (a board command line, or nothing), with the
// board on B.
json board_on_b(const json& interface_a) {
  json c = chip({1});
  c["interfaces"] = {{"A", interface_a}, {"B", flash()}};
  return c;
}

class Refusal : public FpgaFlasherTest, public testing::WithParamInterface<RefusalCase> {};

// Refused while checking, before anything is erased: the flash keeps the old image and the FPGA,
// if it was held for reading the flash's ID, runs again at once.
TEST_P(Refusal, StopsTheRunWhileCheckingWithTheFlashUntouched) {
  const RefusalCase& c = GetParam();
  plug({c.chip});
  const ImageFile file(c.image());
  FpgaFlasher flasher(vid, pid, interface_a, "");
  testing::internal::CaptureStdout();
  try {
    run(flasher, file.path());
    ADD_FAILURE() << "no error";
  } catch (const IFlasher::Error& error) {
    EXPECT_EQ(error.phase(), IFlasher::State::Checking);
    EXPECT_EQ(error.what(), fmt::format(fmt::runtime(c.message), file.path()));
  }
  testing::internal::GetCapturedStdout();
  for (const auto& r : reports) EXPECT_EQ(r.state, IFlasher::State::Checking);

  const json interfaces = sim::report().at("chips").at(0).at("interfaces");
  const json board = interfaces.at(interfaces.at("A").at("model") == "spi-flash" ? "A" : "B").at("device");
  EXPECT_EQ(board.at("flash_changes"), 0);
  EXPECT_EQ(board.at("sector_erases"), json::object());
  EXPECT_EQ(board.at("page_programs"), 0);
  EXPECT_EQ(reset_changes(board), c.reset);
  expect_chip_released();
}

INSTANTIATE_TEST_SUITE_P(
    FpgaFlasher, Refusal,
    testing::Values(
        RefusalCase{"EmptyImage", chip({1}), [] { return Bytes{}; },
                    "Checking: The firmware file {} holds no image: it is empty or every byte in it is 0xFF", {}},
        RefusalCase{"ImageOfErasedBytesOnly", chip({1}), [] { return Bytes(70000, 0xFF); },
                    "Checking: The firmware file {} holds no image: it is empty or every byte in it is 0xFF", {}},
        RefusalCase{"InterfaceWithoutAFlashReadsZeros", board_on_b({{"model", "board-cli"}}), [] { return data(1000); },
                    "Checking: No SPI flash answers (ID 00 00 00): check the interface and the cable", {}},
        RefusalCase{"NothingOnThePinsReadsOnes", board_on_b({{"model", "none"}}), [] { return data(1000); },
                    "Checking: No SPI flash answers (ID FF FF FF): check the interface and the cable", {}},
        RefusalCase{"ImageOneByteLargerThanTheFlash", chip({1}, flash({{"jedec_id", "EF4011"}})),
                    [] { return data(128 * 1024 + 1); },
                    "Checking: The image (131073 bytes) is larger than the 131072 bytes of flash the programmer can write",
                    {true, false}},
        RefusalCase{"ImageBeyondWhatTwentyFourBitAddressesReach", chip({1}, flash({{"jedec_id", "EF4018"}})),
                    [] { return data(16 * 1024 * 1024 + 1); },
                    "Checking: The image (16777217 bytes) is larger than the 16777216 bytes of flash the programmer can write",
                    {true, false}}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

TEST_F(FpgaFlasherTest, ImageFillingTheWholeFlashIsWritten) {
  plug({chip({1}, flash({{"jedec_id", "EF4011"}}))});
  const Bytes image = data(128 * 1024);
  const ImageFile file(image);
  FpgaFlasher flasher(vid, pid, interface_a, "");
  testing::internal::CaptureStdout();
  EXPECT_TRUE(run(flasher, file.path()));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(board_report().at("image_hex"), hex(reversed_bits(image)));
}

TEST_F(FpgaFlasherTest, ByteThatChangesAfterProgrammingFailsVerificationAfterTheResetPulse) {
  plug({chip({1}, flash({{"weak_cells", {{{"address", 3000}, {"xor", 0x04}}}}}))});
  const ImageFile file(data(5000));
  FpgaFlasher flasher(vid, pid, interface_a, "");
  expect_error<IFlasher::Error>([&] { run(flasher, file.path()); }, "Verifying: Verify failed");
  const json board = board_report();
  EXPECT_EQ(reset_changes(board), (std::vector<bool>{true, false, true, false}));
  EXPECT_TRUE(board.at("reset_released_after").get<bool>());
  expect_chip_released();
}

TEST_F(FpgaFlasherTest, LocationMatchingNoChipFailsWithTheLocationBeforeTheFirstReport) {
  plug({chip({1})});
  const ImageFile file(data(100));
  FpgaFlasher flasher(vid, pid, interface_a, "3-9.9");
  expect_error<IFlasher::Error>([&] { run(flasher, file.path()); },
                                "Initializing: Can't find FTDI USB device for key 3-9.9");
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(board_report().at("flash_changes"), 0);
}

TEST_F(FpgaFlasherTest, EmptyLocationTakesTheFirstChip) {
  plug({chip({5}), chip({2})});
  const ImageFile file(data(100));
  FpgaFlasher flasher(vid, pid, interface_a, "");
  EXPECT_TRUE(run(flasher, file.path()));
  EXPECT_EQ(board_report(0).at("programmed_range").at("end"), 100);
  EXPECT_EQ(board_report(1).at("flash_changes"), 0);
}

TEST_F(FpgaFlasherTest, CablePulledMidProgrammeFailsAndLeavesNothingOpen) {
  // Programming moves about 32 bytes over USB per image byte; the cable goes half way through.
  plug({chip({1}, flash(), {{"unplug_after_bytes", 1'000'000}})});
  const ImageFile file(data(60000));
  FpgaFlasher flasher(vid, pid, interface_a, "");
  try {
    run(flasher, file.path());
    ADD_FAILURE() << "no error";
  } catch (const IFlasher::Error& error) {
    EXPECT_EQ(error.phase(), IFlasher::State::Programming);
    EXPECT_TRUE(std::string_view(error.what()).starts_with("Programming: ")) << error.what();
  }
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().state, IFlasher::State::Programming);
  const json chip_report = sim::report().at("chips").at(0);
  EXPECT_FALSE(chip_report.at("plugged").get<bool>());
  EXPECT_FALSE(chip_report.at("interfaces").at("A").at("open").get<bool>());
  // The chip is free for the next opener once it is back.
  plug({chip({1})});
  FpgaFlasher again(vid, pid, interface_a, "");
  EXPECT_TRUE(run(again, file.path()));
}

}  // namespace
}  // namespace fpga_flasher_test
