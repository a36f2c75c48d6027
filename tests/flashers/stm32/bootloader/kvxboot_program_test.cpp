// build/kvxboot-sim as a technician runs it: the manual, exit statuses, a write from a scenario file,
// where its console goes.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>

#include <nlohmann/json.hpp>

#include "tests/flashers/stm32/stm32_rig.hpp"
#include "tests/support/child_process.hpp"
#include "korvex_version.hpp"

namespace {

const std::string program = std::string(KORVEX_BINARY_DIR) + "/kvxboot-sim";

const std::string rig_scenario = R"({"timing": false, "chips": [{"vid": "0x0403", "pid": "0x6010", "bus": 1,
    "ports": [2, 3], "interfaces": {"A": {"model": "none"}, "B": {"model": "stm32"}}}]})";
// The same chip with the line's and the USB's timing: a 32 KiB write takes seconds.
const std::string timed_rig_scenario = R"({"timing": true, "chips": [{"vid": "0x0403", "pid": "0x6010", "bus": 1,
    "ports": [2, 3], "interfaces": {"A": {"model": "none"}, "B": {"model": "stm32"}}}]})";

nlohmann::json interface_b(const std::string& report_path) {
  return nlohmann::json::parse(stm32_rig::read_file(report_path)).at("chips").at(0).at("interfaces").at("B");
}

}  // namespace

TEST(KvxbootProgram, HelpPrintsTheManualAndSucceeds) {
  std::string output;
  EXPECT_EQ(test_support::run_command({program, "--help"}, std::chrono::seconds(20), &output), 0);
  for (const char* part : {"Usage: ", "-w filename", "-i gpio_string", "GPIO sequences", "Examples:", "Exit status"}) {
    EXPECT_NE(output.find(part), std::string::npos) << part;
  }
  std::string h;
  EXPECT_EQ(test_support::run_command({program, "-h"}, std::chrono::seconds(20), &h), 0);
  EXPECT_EQ(h, output);
}

TEST(KvxbootProgram, VersionIsTheProjectsAndNeedsNoDevice) {
  const std::string expected = std::string("kvxboot ") + korvex_version + "\n";
  for (const std::vector<std::string>& args : {std::vector<std::string>{program, "--version"},
                                               std::vector<std::string>{program, "-b", "115200", "--version", "-R"}}) {
    std::string output;
    EXPECT_EQ(test_support::run_command(args, std::chrono::seconds(20), &output), 0);
    EXPECT_EQ(output, expected);
  }
}

TEST(KvxbootProgram, ExitStatusIsTheFrontEndsResult) {
  stm32_rig::TempFile scenario(rig_scenario, ".json");
  stm32_rig::TempFile image(stm32_rig::counting_image(700));
  test_support::ChildProcess::Options env;
  env.extra_env["KORVEX_SIM_SCENARIO"] = scenario.path();
  test_support::ChildProcess ok({program, "-b", "115200", "-v", "-w", image.path(), stm32_rig::device}, env);
  EXPECT_EQ(ok.wait_exit(std::chrono::seconds(30)), 0) << ok.stderr_text();
  EXPECT_NE(ok.stdout_text().find("Wrote and verified address 0x080002bc (100.00%)"), std::string::npos);

  test_support::ChildProcess missing({program, "-b", "115200", "-w", "/nonexistent.bin", stm32_rig::device}, env);
  EXPECT_EQ(missing.wait_exit(std::chrono::seconds(30)), 1);
  EXPECT_NE(missing.stderr_text().find("Intel HEX ERROR: System Error\n/nonexistent.bin: No such file or directory\n"), std::string::npos) << missing.stderr_text();
}

struct UsageCase {
  const char* name;
  std::vector<std::string> args;  // after the program
  std::string what;               // the parser's line on what is wrong
};

void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class KvxbootUsage : public testing::TestWithParam<UsageCase> {};

// A command line that is not understood ends with status 2 and says what is wrong and where the
// manual is, without printing the manual itself.
TEST_P(KvxbootUsage, ExitsTwoWithWhatIsWrongAndAOneLineHint) {
  const UsageCase& c = GetParam();
  std::vector<std::string> args{program};
  args.insert(args.end(), c.args.begin(), c.args.end());
  test_support::ChildProcess run(args);
  ASSERT_EQ(run.wait_exit(std::chrono::seconds(30)), 2);
  EXPECT_EQ(run.stdout_text(), "");
  EXPECT_EQ(run.stderr_text(), c.what + "Try '" + program + " --help' for more information.\n");
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, KvxbootUsage,
    testing::Values(UsageCase{"UnknownOption", {"-X", stm32_rig::device}, program + ": invalid option -- 'X'\n"},
                    UsageCase{"MissingArgument", {stm32_rig::device, "-b"},
                              program + ": option requires an argument -- 'b'\n"},
                    UsageCase{"BadNumber", {"-n", "ten", stm32_rig::device},
                              "ERROR: Option -n needs a number from 0 to 0x7fffffff, not \"ten\"\n"},
                    UsageCase{"NoDevice", {"-R"}, "ERROR: Device not specified\n"}),
    [](const testing::TestParamInfo<UsageCase>& info) { return std::string(info.param.name); });

// Reading the memory to standard output keeps it alone there: the console, GPIO steps included,
// goes to standard error.
TEST(KvxbootProgram, ReadToStandardOutputKeepsTheConsoleOutOfTheData) {
  stm32_rig::TempFile scenario(rig_scenario, ".json");
  test_support::ChildProcess::Options env;
  env.extra_env["KORVEX_SIM_SCENARIO"] = scenario.path();
  test_support::ChildProcess read(
      {program, "-b", "115200", "-i", "rts,-rts:dtr", "-S", "0x08000000:16", "-r", "-", stm32_rig::device}, env);
  ASSERT_EQ(read.wait_exit(std::chrono::seconds(30)), 0) << read.stderr_text();
  EXPECT_EQ(stm32_rig::to_hex(read.stdout_text()), "ffffffffffffffffffffffffffffffff");
  const std::string console = read.stderr_text();
  EXPECT_NE(console.find("kvxboot 1.0\n"), std::string::npos) << console;
  EXPECT_NE(console.find("\nGPIO sequence start\n setting port signal rts to 1... OK\n"), std::string::npos) << console;
  EXPECT_NE(console.find(" setting port signal dtr to 1... OK\nGPIO sequence end\n"), std::string::npos) << console;
}

// Ctrl-C in the middle of a write: the program stops by itself after the block under way, with the
// chip still in its bootloader (answering it, not reset, not started) and the chip's latency timer
// restored, and says so.
TEST(KvxbootProgram, SigintStopsTheWriteAtTheNextBlockAndLeavesTheBootloaderListening) {
  stm32_rig::TempFile scenario(timed_rig_scenario, ".json");
  stm32_rig::TempFile report("", ".json");
  stm32_rig::TempFile image(stm32_rig::counting_image(32 * 1024));
  test_support::ChildProcess::Options env;
  env.extra_env["KORVEX_SIM_SCENARIO"] = scenario.path();
  env.extra_env["KORVEX_SIM_REPORT"] = report.path();
  test_support::ChildProcess write({program, "-b", "115200", "-R", "-v", "-w", image.path(), stm32_rig::device}, env);
  ASSERT_TRUE(write.wait_for_line("Wrote and verified address", std::chrono::seconds(60))) << write.stderr_text();
  write.signal(SIGINT);
  const auto status = write.wait_exit(std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 3) << write.stderr_text();
  const std::string out = write.stdout_text();
  EXPECT_NE(out.find("\nStopped on request, without reset.\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Latency timer of the FTDI chip restored to 16 ms\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Resetting"), std::string::npos) << out;
  EXPECT_NE(write.stderr_text().find("Interrupted: the chip stays in its bootloader and can be written again.\n"),
            std::string::npos)
      << write.stderr_text();

  const nlohmann::json b = interface_b(report.path());
  EXPECT_EQ(b.at("latency_ms"), 16);
  const nlohmann::json& chip = b.at("device");
  EXPECT_EQ(chip.at("state"), "command");
  EXPECT_TRUE(chip.at("go").empty());
  const auto end = chip.at("flash").at("written_range").at("end").get<std::uint32_t>();
  EXPECT_LT(end, 0x08000000u + 32 * 1024);
}

// Standard input is read whole before anything else: empty, it is refused before the chip is
// touched; otherwise its size is known like a file's.
TEST(KvxbootProgram, StandardInputIsAnImageOfKnownSize) {
  stm32_rig::TempFile scenario(rig_scenario, ".json");
  stm32_rig::TempFile report("", ".json");
  test_support::ChildProcess::Options env;
  env.extra_env["KORVEX_SIM_SCENARIO"] = scenario.path();
  env.extra_env["KORVEX_SIM_REPORT"] = report.path();
  // The child's standard input is /dev/null.
  test_support::ChildProcess empty({program, "-b", "115200", "-w", "-", stm32_rig::device}, env);
  EXPECT_EQ(empty.wait_exit(std::chrono::seconds(30)), 1);
  EXPECT_NE(empty.stderr_text().find("Standard input holds no image data: nothing to write\n"), std::string::npos)
      << empty.stderr_text();
  EXPECT_EQ(stm32_rig::read_file(report.path()), "") << "the rig was never used";

  stm32_rig::TempFile image(stm32_rig::counting_image(700));
  test_support::ChildProcess piped(
      {"/bin/sh", "-c", "exec \"$0\" -b 115200 -v -w - \"$1\" < \"$2\"", program, stm32_rig::device, image.path()},
      env);
  ASSERT_EQ(piped.wait_exit(std::chrono::seconds(30)), 0) << piped.stderr_text();
  EXPECT_NE(piped.stdout_text().find("Using Parser : Raw BINARY\nSize         : 700\n"), std::string::npos)
      << piped.stdout_text();
  const nlohmann::json chip = interface_b(report.path()).at("device");
  EXPECT_EQ(chip.at("flash").at("image_hex"), stm32_rig::to_hex(stm32_rig::counting_image(700)));
  EXPECT_EQ(chip.at("flash").at("page_erases"), 1);
}
