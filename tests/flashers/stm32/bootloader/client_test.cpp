// The client against the rig's STM32 bootloader: console output, progress reports, cancel points,
// what reached the chip, and the failures a technician meets.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "tests/flashers/stm32/stm32_rig.hpp"

using stm32_rig::read_file;
using stm32_rig::run_client;
using stm32_rig::TempFile;

namespace {

// Does nothing when called: the test compares its address with the handler found installed after a
// run.
void test_sigint_handler(int) {}

// What a run told its hooks. The hooks keep a bare pointer to it, so it has to outlive the run.
struct Recorded {
  std::vector<Stm32Progress> reports;
  int looks = 0;       // at the cancel request
  // The default of -1 matches no look, because looks counts up from 0: such a run is not
  // cancelled.
  int cancel_at = -1;  // the look (0-based) that finds a request
};

// The callbacks capture nothing and reach the record through the context pointer. Reports are
// copied on arrival, so the record does not depend on how long the client keeps its own.
Stm32ClientHooks recording(Recorded* recorded) {
  Stm32ClientHooks hooks;
  hooks.context = recorded;
  hooks.progress = [](void* context, const Stm32Progress* p) { static_cast<Recorded*>(context)->reports.push_back(*p); };
  hooks.cancel_requested = [](void* context) {
    auto* r = static_cast<Recorded*>(context);
    // The look's number is compared before it is counted: with cancel_at 2, the first two looks
    // return false and the third returns true. A further look would return false again, so the
    // client has to act on the one that finds the request.
    return r->looks++ == r->cancel_at;
  };
  return hooks;
}

}  // namespace

// The client runs inside the updater and korvex-flash, which have their own Ctrl-C handling: a run
// leaves the disposition alone, whether it succeeded or failed early (kvxboot's main installs its
// own handler).
TEST(Stm32Client, LeavesTheSigintHandlerAlone) {
  struct sigaction mine = {};
  mine.sa_handler = test_sigint_handler;
  sigemptyset(&mine.sa_mask);
  // A flag that the loop checks as well, so that a run which put the handler back with other flags
  // would be noticed.
  mine.sa_flags = SA_RESTART;
  struct sigaction original = {};
  ASSERT_EQ(sigaction(SIGINT, &mine, &original), 0);
  TempFile image(stm32_rig::counting_image(600));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int result;
  };
  // One run that succeeds and two that fail early, on the input file and on the USB location, so
  // that the early exits are covered too.
  for (const Case& c : {
           Case{"Write", {"kvxboot", "-b", "115200", "-w", image.path(), stm32_rig::device}, 0},
           Case{"MissingInput", {"kvxboot", "-b", "115200", "-w", "/nonexistent/kvx.bin", stm32_rig::device}, 1},
           Case{"NoSuchLocation", {"kvxboot", "-b", "115200", "-w", image.path(), "0x0403:0x6010:2/9-9"}, 1},
       }) {
    const char* name = c.name;
    stm32_rig::plug();
    EXPECT_EQ(run_client(c.args).result, c.result) << name;
    // With a null new action, sigaction only reads the current disposition.
    struct sigaction now = {};
    ASSERT_EQ(sigaction(SIGINT, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, &test_sigint_handler) << name;
    EXPECT_EQ(now.sa_flags & SA_RESTART, SA_RESTART) << name;
  }
  // The disposition belongs to the whole process, so it is put back for the tests that follow.
  sigaction(SIGINT, &original, nullptr);
}

// The texts are matched with their line breaks, which fixes the order of neighbouring lines as
// well as their wording.
TEST(Stm32Client, WritesAHexImageFromItsBaseAndResets) {
  stm32_rig::plug();
  const std::string image = stm32_rig::counting_image(3000);
  TempFile hex(stm32_rig::intel_hex(image, 0x08000000), ".hex");
  const auto run = run_client({"kvxboot", "-b", "115200", "-R", "-v", "-w", hex.path(), stm32_rig::device});
  ASSERT_EQ(run.result, 0) << run.err;
  EXPECT_NE(run.out.find("kvxboot 1.0\n\n"), std::string::npos);
  EXPECT_NE(run.out.find("Using Parser : Intel HEX\nLocation     : 0x8000000\nSize         : 3000\n"), std::string::npos);
  EXPECT_NE(run.out.find("Interface serial_ftdi: 115200 8E1\n"), std::string::npos);
  EXPECT_NE(run.out.find("Device ID    : 0x0410 (STM32F10xxx Medium-density)\n"
                         "- RAM        : Up to 20KiB  (512b reserved by bootloader)\n"
                         "- Flash      : Up to 128KiB (size first sector: 4x1024)\n"
                         "- Option RAM : 16b\n- System RAM : 2KiB\n"),
            std::string::npos);
  // The address is the end of the written range: 3000 is 0xbb8, so the last progress line shows
  // 0x08000000 + 0xbb8.
  EXPECT_NE(run.out.find("Wrote and verified address 0x08000bb8 (100.00%)\nDone.\n\nResetting device... \nReset done.\n"),
            std::string::npos);
  const auto chip = stm32_rig::chip_report();
  // The flash must hold the decoded bytes, not the text of the HEX file.
  EXPECT_EQ(chip["flash"]["image_hex"], stm32_rig::to_hex(image));
  EXPECT_EQ(chip["flash"]["page_erases"], 3);  // 3000 bytes: pages 0 to 2
  EXPECT_EQ(chip["go"].at(0)["address"], 0x20000200);  // the reset stub in RAM
  // The link's latency setting is undone when it closes.
  EXPECT_EQ(stm32_rig::interface_report()["latency_ms"], 16);
}

TEST(Stm32Client, ReadsTheFlashBackIntoAFile) {
  stm32_rig::plug();
  const std::string image = stm32_rig::counting_image(1024);
  TempFile in(image);
  // This run prepares the flash for the read. The rig is not plugged again in between, so the chip
  // keeps both the image and its synchronised state.
  ASSERT_EQ(run_client({"kvxboot", "-b", "115200", "-w", in.path(), stm32_rig::device}).result, 0);
  TempFile out("");
  // The bootloader is still listening: -c resumes without a new synchronisation byte.
  const auto run =
      run_client({"kvxboot", "-b", "115200", "-c", "-S", "0x08000000:1024", "-r", out.path(), stm32_rig::device});
  ASSERT_EQ(run.result, 0) << run.err;
  EXPECT_EQ(read_file(out.path()), image);
  // 1024 bytes are 0x400, so the read ends at 0x08000400. The carriage return shows that the
  // progress line is redrawn in place.
  EXPECT_NE(run.out.find("\rRead address 0x08000400 (100.00%) Done.\n"), std::string::npos);
}

TEST(Stm32Client, BusyBytesAndTheNoStretchWriteCode) {
  // The chip offers both 0x31 and 0x32 for writing, so the counts below show which one the client
  // chose.
  stm32_rig::plug({{"busy_bytes", 3}, {"commands", {0x00, 0x01, 0x02, 0x11, 0x21, 0x31, 0x32, 0x44}}});
  TempFile in(stm32_rig::counting_image(600));
  const auto run = run_client({"kvxboot", "-b", "115200", "-v", "-w", in.path(), stm32_rig::device});
  ASSERT_EQ(run.result, 0) << run.err;
  const auto commands = stm32_rig::chip_report()["commands"];
  // 600 bytes go out in blocks of 256, 256 and 88, one write command for each. The default of 0
  // turns a missing entry into a failed comparison.
  EXPECT_EQ(commands.value("0x32", 0), 3);
  EXPECT_FALSE(commands.contains("0x31"));
}

TEST(Stm32Client, CablePulledMidWriteFailsCleanly) {
  // The limit of 3000 bytes is below the 8192 of the image, so the cable is gone before the whole
  // image can have crossed it.
  stm32_rig::plug(nlohmann::json::object(), {{"unplug_after_bytes", 3000}});
  TempFile in(stm32_rig::counting_image(8192));
  const auto run = run_client({"kvxboot", "-b", "115200", "-v", "-w", in.path(), stm32_rig::device});
  EXPECT_EQ(run.result, 1);
  EXPECT_NE(run.err.find("Failed to "), std::string::npos) << run.err;
  EXPECT_EQ(run.out.find("Done."), std::string::npos);
}

TEST(Stm32Client, LinkOpeningFailures) {
  stm32_rig::plug();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // A part of the error output, matched anywhere in it.
    const char* message;
  };
  for (const Case& c : {
           // The device string is offered to serial_ftdi first and then to i2c, so both refusals
           // appear, in that order, before the final message.
           Case{"I2cWithoutAddress", {"kvxboot", "/dev/i2c-1"},
                "invalid device string\nError probing interface \"serial_ftdi\"\n"
                "I2C address out of range [0x03-0x77]\nError probing interface \"i2c\"\n"
                "Cannot handle device \"/dev/i2c-1\"\nFailed to open port: /dev/i2c-1\n"},
           Case{"I2cBusMissing", {"kvxboot", "-a", "0x39", "/dev/i2c-250"}, "Unable to open special file \"/dev/i2c-250\"\n"},
           Case{"RateTheChipCannotSet", {"kvxboot", "-b", "1800", stm32_rig::device},
                "Unsupported baud rate\nError probing interface \"serial_ftdi\"\n"},
           Case{"NoSuchLocation", {"kvxboot", "0x0403:0x6010:2/9-9"}, "Error opening USB device\n"},
       }) {
    const auto run = run_client(c.args);
    EXPECT_EQ(run.result, 1) << c.name;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << c.name << ": " << run.err;
  }
}

// One chip goes through four runs without being plugged again: a write, a checksum, a refused
// erase and an erase. The later runs resume with -c, and the last check relies on what the earlier
// ones left in the flash.
TEST(Stm32Client, EraseOnlyAndCrcOfTheWrittenRange) {
  stm32_rig::plug({{"commands", {0x00, 0x01, 0x02, 0x11, 0x21, 0x31, 0x44, 0xA1}}});
  TempFile in(std::string(1024, '\0'));
  ASSERT_EQ(run_client({"kvxboot", "-b", "115200", "-w", in.path(), stm32_rig::device}).result, 0);
  const auto crc = run_client({"kvxboot", "-b", "115200", "-c", "-S", "0x08000000:4", "-C", stm32_rig::device});
  ASSERT_EQ(crc.result, 0) << crc.err;
  // The range is a single 32-bit word of zeros, and this is its CRC-32 with the polynomial
  // 0x04C11DB7 and a start value of all ones, without a final inversion.
  EXPECT_NE(crc.out.find("CRC(0x08000000-0x08000004) = 0xc704dd7b\n"), std::string::npos) << crc.out;

  // The length is a whole 1 KiB page, but the start lies 4 bytes inside page 0, which is enough
  // for a refusal.
  const auto unaligned = run_client({"kvxboot", "-b", "115200", "-c", "-S", "0x08000004:0x400", "-o", stm32_rig::device});
  EXPECT_EQ(unaligned.result, 1);
  EXPECT_NE(unaligned.err.find("Specified start & length are invalid (must be page aligned)\n"), std::string::npos);
  const auto erase = run_client({"kvxboot", "-b", "115200", "-c", "-s", "0", "-e", "1", "-o", stm32_rig::device});
  ASSERT_EQ(erase.result, 0) << erase.err;
  // One erase comes from the write and one from the erase run. A third would mean that the refused
  // run had touched the page.
  EXPECT_EQ(stm32_rig::chip_report()["flash"]["pages"].at(0)["erases"], 2);
}

// "1000000 8E1" has 11 characters and loses its last one, while "115200 8E1" has exactly 10 and is
// shown whole in the other tests. Only the text is cut: the line itself runs at the full rate.
TEST(Stm32Client, ConfigurationTextIsCutToTenCharacters) {
  // The rig's limit is raised to the rate that the run asks for.
  stm32_rig::plug({{"max_baudrate", 1000000}});
  const auto run = run_client({"kvxboot", "-b", "1000000", stm32_rig::device});
  ASSERT_EQ(run.result, 0) << run.err;
  EXPECT_NE(run.out.find("Interface serial_ftdi: 1000000 8E\n"), std::string::npos) << run.out;
  EXPECT_EQ(stm32_rig::interface_report()["line"]["baudrate"], 1000000);
}

// The reports of a write with verification, in order: the phase, the image bytes behind it, and
// whether the run still looks at the cancel request before it next changes the chip.
TEST(Stm32Client, WriteReportsEachPhaseWithTheImageBytesDone) {
  stm32_rig::plug();
  TempFile image(stm32_rig::counting_image(600));
  Recorded recorded;
  const auto run = run_client({"kvxboot", "-b", "115200", "-R", "-v", "-w", image.path(), stm32_rig::device},
                              recording(&recorded));
  ASSERT_EQ(run.result, STM32_CLIENT_OK) << run.err;
  struct Expected {
    Stm32Phase phase;
    // Image bytes finished when the report is made. A block counts once its verification has
    // passed, so writing the second block is reported with 256, not 512.
    std::uint32_t done;
  };
  // Each phase is reported as it begins, and verification once more when a block passed it.
  const std::vector<Expected> expected = {
      {STM32_PHASE_CONNECTING, 0},   {STM32_PHASE_ERASING, 0},      {STM32_PHASE_ERASING, 600},
      {STM32_PHASE_WRITING, 0},      {STM32_PHASE_VERIFYING, 0},    {STM32_PHASE_VERIFYING, 256},
      {STM32_PHASE_WRITING, 256},    {STM32_PHASE_VERIFYING, 256},  {STM32_PHASE_VERIFYING, 512},
      {STM32_PHASE_WRITING, 512},    {STM32_PHASE_VERIFYING, 512},  {STM32_PHASE_VERIFYING, 600},
      {STM32_PHASE_RESETTING, 600}};
  // Stops the test on a different count, because the loop indexes both lists with the same i.
  ASSERT_EQ(recorded.reports.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(recorded.reports[i].phase, expected[i].phase) << i;
    EXPECT_EQ(recorded.reports[i].done, expected[i].done) << i;
    EXPECT_EQ(recorded.reports[i].total, 600u) << i;
    // True for the first 12 of the 13 reports and false for the last, the reset, after which the
    // run no longer looks for a request.
    EXPECT_EQ(recorded.reports[i].cancellable, i + 1 < expected.size()) << i;
  }
  // Looks: before the link, after identifying the chip, after the erase, after each of 3 blocks.
  EXPECT_EQ(recorded.looks, 6);
}

struct ClientCancelCase {
  const char* name;
  // Numbered from 0 in the order that the write test lists: 0 before the link, 1 after
  // identifying, 2 after the erase, then 3, 4 and 5 after the blocks.
  int look;                   // the look that finds the request
  bool synchronised;          // the chip heard from the client
  // The 600 bytes lie within one 1 KiB page, so this is 1 as soon as the erase has run and 0
  // before.
  int page_erases;
  const char* written_until;  // last progress line, "" for none
};

void PrintTo(const ClientCancelCase& c, std::ostream* os) { *os << c.name; }

class Stm32ClientCancel : public testing::TestWithParam<ClientCancelCase> {};

// A cancel request stops the run at the next look, with the chip in its bootloader and nothing
// left open: no reset, no GO, the link's latency setting undone.
TEST_P(Stm32ClientCancel, StopsAtTheLookWithoutResetting) {
  const ClientCancelCase& c = GetParam();
  stm32_rig::plug();
  TempFile image(stm32_rig::counting_image(600));
  Recorded recorded;
  recorded.cancel_at = c.look;
  const auto run = run_client({"kvxboot", "-b", "115200", "-R", "-v", "-w", image.path(), stm32_rig::device},
                              recording(&recorded));
  EXPECT_EQ(run.result, STM32_CLIENT_CANCELLED) << run.err;
  // A stop on request is not a failure: the notice goes to the normal output and the error output
  // stays empty.
  EXPECT_EQ(run.err, "");
  EXPECT_NE(run.out.find("\nStopped on request, without reset.\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("Resetting"), std::string::npos) << run.out;
  for (const auto& report : recorded.reports) EXPECT_NE(report.phase, STM32_PHASE_RESETTING);
  const auto chip = stm32_rig::chip_report();
  // A chip that has received nothing still waits for its synchronisation byte. One that was
  // reached stays in the command state, where a later run can resume with -c.
  EXPECT_EQ(chip["state"], c.synchronised ? "command" : "awaiting_sync");
  EXPECT_TRUE(chip["go"].empty());
  EXPECT_EQ(chip["flash"]["page_erases"], c.page_erases);
  // An empty text means that the run stopped before its first block, so no "Wrote" line may appear
  // at all.
  if (*c.written_until) {
    EXPECT_NE(run.out.find(c.written_until), std::string::npos) << run.out;
  } else {
    EXPECT_EQ(run.out.find("Wrote"), std::string::npos) << run.out;
  }
  EXPECT_EQ(stm32_rig::interface_report()["latency_ms"], 16);
}

// The percentages follow from 600 bytes: 256 of them are 42.67%, ending at 0x08000100, and all 600
// end at 0x08000258. In the last case the image is complete and verified, yet the request still
// counts: the run ends as cancelled and the reset asked for with -R is left out.
INSTANTIATE_TEST_SUITE_P(
    Looks, Stm32ClientCancel,
    testing::Values(ClientCancelCase{"BeforeTheLink", 0, false, 0, ""}, ClientCancelCase{"AfterIdentifying", 1, true, 0, ""},
                    ClientCancelCase{"AfterTheErase", 2, true, 1, ""},
                    ClientCancelCase{"AfterTheFirstBlock", 3, true, 1, "Wrote and verified address 0x08000100 (42.67%)\n"},
                    ClientCancelCase{"AfterTheLastBlock", 5, true, 1, "Wrote and verified address 0x08000258 (100.00%)\n"}),
    [](const testing::TestParamInfo<ClientCancelCase>& info) { return std::string(info.param.name); });
