// An update run that writes an FPGA image into the rig's FPGA board: the run checks the file's
// digests just before the flasher starts, and the flasher reads the file once and checks those
// bytes again. A file cut after the run's check never reaches the flash.
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/download.hpp"
#include "flashers/flasher_factory.hpp"
#include "tests/flashers/fpga/fpga_board.hpp"
#include "update/update_run.hpp"

namespace fpga_image_run_test {
namespace {

using namespace fpga_board;
using nlohmann::json;

// A board whose FPGA flash port is interface A of the chip at 1-1, with one FPGA file to write.
json board_with_fpga_file(const std::string& path) {
  return {{"model", "KX-1"},
          {"connections",
           json::array({{{"id", "uart-fpgaflash"},
                         {"type", "ftdi"},
                         {"params", {{"vid", "0x0403"}, {"pid", "0x6010"}, {"interface", "1"}, {"location", "1-1"}}}}})},
          {"install",
           {{"components",
             {{"fpga",
               json::array({{{"file", "file://" + path},
                             {"md5", md5_of_file(path)},
                             {"sha256", sha256_of_file(path)},
                             {"version", "1.3.0"},
                             {"method", "fpgaflasher"},
                             {"connection", "uart-fpgaflash"},
                             {"update", true},
                             {"local_path", path}}})}}}}}};
}

struct CutCase {
  std::string name;
  std::optional<std::size_t> cut_to;  // the file's length once the run has checked it
};

void PrintTo(const CutCase& c, std::ostream* out) { *out << c.name; }

class FpgaFileCheckedByTheRun : public ::testing::TestWithParam<CutCase> {};

TEST_P(FpgaFileCheckedByTheRun, ReachesTheFlashOnlyAsItWasChecked) {
  const CutCase& c = GetParam();
  plug({chip({1})});
  const Bytes image = data(70000);
  const ImageFile file(image);
  const json device = board_with_fpga_file(file.path());
  // The flasher is built once the run's own check has passed; the file is cut just then.
  const FlasherFactory cut_then_make = [&](const json& connection, const json& entry) {
    if (c.cut_to) std::filesystem::resize_file(file.path(), *c.cut_to);
    return make_flasher(connection, entry);
  };
  CancelToken cancel;
  testing::internal::CaptureStdout();
  const UpdateOutcome outcome = run_update(device, {}, cancel, UpdateRunHooks{}, cut_then_make);
  testing::internal::GetCapturedStdout();

  const json board = board_report();
  if (!c.cut_to) {
    EXPECT_EQ(outcome.result, UpdateOutcome::Result::succeeded) << outcome.error;
    EXPECT_EQ(board.at("image_hex"), hex(reversed_bits(image)));
    return;
  }
  EXPECT_EQ(outcome.result, UpdateOutcome::Result::failed);
  EXPECT_EQ(outcome.error, "Checking: The firmware file " + file.path() + " does not match the sha256 its entry gives");
  EXPECT_TRUE(outcome.failed_on_device);
  EXPECT_EQ(board.at("flash_changes"), 0) << "a short image was written";
  EXPECT_EQ(board.at("page_programs"), 0);
}

INSTANTIATE_TEST_SUITE_P(Runs, FpgaFileCheckedByTheRun,
                         ::testing::Values(CutCase{"Unchanged", std::nullopt}, CutCase{"CutToOneSector", 65536},
                                           CutCase{"CutToOnePage", 256}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace fpga_image_run_test
