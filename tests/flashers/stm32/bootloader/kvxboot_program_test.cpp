// build/kvxboot-sim as a technician runs it: the manual, exit statuses, a write from a scenario file,
// where its console goes.
#include <gtest/gtest.h>

#include <string>

#include "tests/flashers/stm32/stm32_rig.hpp"
#include "tests/support/child_process.hpp"

namespace {

const std::string program = std::string(KORVEX_BINARY_DIR) + "/kvxboot-sim";

const std::string rig_scenario = R"({"timing": false, "chips": [{"vid": "0x0403", "pid": "0x6010", "bus": 1,
    "ports": [2, 3], "interfaces": {"A": {"model": "none"}, "B": {"model": "stm32"}}}]})";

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

  test_support::ChildProcess no_device({program, "-R"}, env);
  EXPECT_EQ(no_device.wait_exit(std::chrono::seconds(30)), 1);
}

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
