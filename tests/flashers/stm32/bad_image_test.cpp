// Images that must not end in success, through the STM32 flasher in the process and through
// korvex-flash-sim as a technician runs it, both against the rig: the status, the text, and what
// reached the chip (nothing erased or written where the image is refused; exactly its pages erased
// where it is taken).
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "flashers/stm32/stm32_flasher.hpp"
#include "tests/flashers/stm32/stm32_rig.hpp"
#include "tests/support/child_process.hpp"

using stm32_rig::TempFile;
using State = IFlasher::State;

namespace {

// STM32F10xxx XL-density: 512 pages of 2 KiB.
constexpr std::uint32_t xl_page = 2048;
const nlohmann::json plain_erase_xl = {{"product_id", "0x430"}, {"commands", {0x00, 0x01, 0x02, 0x11, 0x21, 0x31, 0x43}}};

const std::string flash_program = std::string(KORVEX_BINARY_DIR) + "/korvex-flash-sim";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
  return lines;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line;
  return text;
}

// A HEX file of 64 bytes at the flash start whose third line (the second data record) carries a
// wrong checksum.
std::string hex_with_bad_checksum() {
  std::vector<std::string> lines = lines_of(stm32_rig::intel_hex(stm32_rig::counting_image(64), stm32_rig::flash_start));
  std::string& line = lines.at(2);
  line[line.size() - 2] = line[line.size() - 2] == '0' ? '1' : '0';
  return joined(lines);
}

// The same file with its second and third data records swapped: the data goes backwards.
std::string hex_out_of_order() {
  std::vector<std::string> lines = lines_of(stm32_rig::intel_hex(stm32_rig::counting_image(64), stm32_rig::flash_start));
  std::swap(lines.at(2), lines.at(3));
  return joined(lines);
}

std::string pages_image(std::uint32_t first_page, std::uint32_t bytes) {
  return stm32_rig::intel_hex(stm32_rig::counting_image(bytes), stm32_rig::flash_start + first_page * xl_page);
}

struct BadImageCase {
  const char* name;
  nlohmann::json bootloader;      // the rig model's parameters
  std::string image;              // the file's content
  std::optional<State> phase;     // of the refusal; none: the image is taken
  const char* text;               // in the error text, or in the console of a run that is taken
  std::vector<int> erased_pages;  // each erased once, no other (when taken)
};

void PrintTo(const BadImageCase& c, std::ostream* os) { *os << c.name; }

const BadImageCase bad_image_cases[] = {
    {"EmptyFile", {}, "", State::Initializing, "holds no image data: nothing to write", {}},
    {"HexWithOnlyAnEndRecord", {}, ":00000001FF\n", State::Initializing, "holds no image data: nothing to write", {}},
    {"HexWithOneBadChecksum", {}, hex_with_bad_checksum(), State::Initializing, "line 3: checksum 0x", {}},
    {"HexOutOfOrder", {}, hex_out_of_order(), State::Initializing,
     "line 4: the data goes back to an address the file has already filled", {}},
    // 0x410: 128 KiB of flash.
    {"ImageOneByteTooBig", {}, stm32_rig::counting_image(0x20001), State::Initializing,
     "The image of 131073 bytes at 0x08000000 does not fit: the flash has room for 131072 bytes from there", {}},
    {"PlainErasePages250To300", plain_erase_xl, pages_image(250, 50 * xl_page + 1), State::Erasing,
     "Error: cannot erase 51 pages from page 250, ERASE 0x43 numbers pages up to 0xff only", {}},
    {"PlainErasePages250To255", plain_erase_xl, pages_image(250, 6 * xl_page), std::nullopt,
     "Wrote and verified address 0x08080000 (100.00%)", {250, 251, 252, 253, 254, 255}},
};

class Stm32BadImage : public testing::TestWithParam<BadImageCase> {
 protected:
  // The chip's report is as the case wants it.
  static void expect_chip(const BadImageCase& c, const nlohmann::json& chip) {
    const nlohmann::json& flash = chip.at("flash");
    EXPECT_EQ(flash.at("mass_erases"), 0) << flash.dump();
    if (c.phase) {
      EXPECT_EQ(flash.at("page_erases"), 0) << flash.dump();
      EXPECT_EQ(flash.at("writes"), 0) << flash.dump();
      return;
    }
    std::vector<int> erased;
    for (const nlohmann::json& page : flash.at("pages")) {
      EXPECT_EQ(page.at("erases"), 1) << page.dump();
      erased.push_back(page.at("page").get<int>());
    }
    EXPECT_EQ(erased, c.erased_pages);
  }
};

TEST_P(Stm32BadImage, ThroughTheFlasher) {
  const BadImageCase& c = GetParam();
  stm32_rig::plug(c.bootloader);
  TempFile file(c.image, ".img");
  Stm32Flasher flasher(0x0403, 0x6010, 2, "1-2.3");
  flasher.m_progress_callback = [](State, int, int, int, bool) {};
  CancelToken cancel;
  testing::internal::CaptureStdout();
  std::optional<State> phase;
  std::string error;
  bool result = false;
  try {
    result = flasher.flash(file.path(), cancel);
  } catch (const IFlasher::Error& e) {
    phase = e.phase();
    error = e.what();
  }
  const std::string console = testing::internal::GetCapturedStdout();
  EXPECT_EQ(phase, c.phase) << error;
  EXPECT_EQ(result, !c.phase.has_value());
  EXPECT_NE((c.phase ? error : console).find(c.text), std::string::npos) << error << console;
  expect_chip(c, stm32_rig::chip_report());
}

TEST_P(Stm32BadImage, ThroughKorvexFlash) {
  const BadImageCase& c = GetParam();
  nlohmann::json bootloader = c.bootloader.is_null() ? nlohmann::json::object() : c.bootloader;
  bootloader["model"] = "stm32";
  const nlohmann::json rig = {{"timing", false},
                              {"chips", {{{"vid", "0x0403"}, {"pid", "0x6010"}, {"bus", 1}, {"ports", {2, 3}},
                                          {"interfaces", {{"A", {{"model", "none"}}}, {"B", bootloader}}}}}}};
  TempFile scenario(rig.dump(), ".json");
  TempFile report("", ".json");
  TempFile file(c.image, ".img");
  const nlohmann::json connection = {
      {"id", "uart"}, {"params", {{"vid", "0x0403"}, {"pid", "0x6010"}, {"interface", 2}, {"location", "1-2.3"}}}};
  test_support::ChildProcess child(
      {flash_program, "--verbose", "--connection", connection.dump(), "--component", R"({"method": "stm32flasher"})", file.path()},
      {{{"KORVEX_SIM_SCENARIO", scenario.path()}, {"KORVEX_SIM_REPORT", report.path()}}, {}, {}});
  const auto status = child.wait_exit(std::chrono::seconds(120));
  ASSERT_TRUE(status.has_value());
  const std::string err = child.stderr_text();
  EXPECT_EQ(*status, c.phase ? 1 : 0) << err;
  if (c.phase) {
    EXPECT_NE(err.find("korvex-flash: " + std::string(IFlasher::phase_name(*c.phase)) + ": "), std::string::npos) << err;
    EXPECT_NE(err.find(c.text), std::string::npos) << err;
  } else {
    EXPECT_NE(child.stdout_text().find(c.text), std::string::npos) << child.stdout_text();
  }
  const std::string rig_report = stm32_rig::read_file(report.path());
  if (rig_report.empty()) {
    // The rig writes its report once a program has used it: this one never reached the USB.
    EXPECT_TRUE(c.phase.has_value());
    return;
  }
  expect_chip(c, nlohmann::json::parse(rig_report).at("chips").at(0).at("interfaces").at("B").at("device"));
}

INSTANTIATE_TEST_SUITE_P(Images, Stm32BadImage, testing::ValuesIn(bad_image_cases),
                         [](const testing::TestParamInfo<BadImageCase>& info) { return std::string(info.param.name); });

}  // namespace
