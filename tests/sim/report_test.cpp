// The rig's report: what reached each chip interface (the model's own record and the chip-level
// events and counters), from sim::report(), sim::write_report and, at exit, KORVEX_SIM_REPORT.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <ftdi.h>
#include <gtest/gtest.h>

#include "sim/sim.hpp"
#include "sim_client.hpp"
#include "tests/support/child_process.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using sim_test::Client;

// One chip with the key "bus-port": the command-line board on interface A, and B with the model
// "none". Bus and port are parameters so that a test can tell its own chip by the key.
json board_chip(int bus, int port) {
  return {{"timing", false},
          {"chips", json::array({{{"vid", "0x0403"}, {"pid", "0x6010"}, {"bus", bus}, {"ports", {port}},
                                  {"interfaces", {{"A", {{"model", "board-cli"}}}, {"B", {{"model", "none"}}}}}}})}};
}

// Keeps the names in order and drops times and values, so a whole sequence can be compared
// although its times differ from run to run.
std::vector<std::string> event_names(const json& events) {
  std::vector<std::string> names;
  for (const auto& e : events) names.push_back(e["event"]);
  return names;
}

TEST(SimReport, RecordsSettingsEventsAndBytesPerInterface) {
  sim::load_scenario(board_chip(1, 4));
  {
    // The block closes this client before the report is taken, which puts "close" at the end of
    // A's events and makes "open" false.
    Client client;
    ASSERT_EQ(client.open("1-4", INTERFACE_A), 0);
    client.set_board_line();
    ASSERT_EQ(ftdi_set_latency_timer(client.ctx(), 5), 0);
    ASSERT_EQ(ftdi_setdtr_rts(client.ctx(), 1, 0), 0);
    ASSERT_EQ(client.write("\n\r"), 2);
    ASSERT_EQ(client.read_for(20ms), "\r\nKVX>");
  }
  // Stays open until the end of the test, so B is reported in its current mode.
  Client pins;
  ASSERT_EQ(pins.open("1-4", INTERFACE_B), 0);
  ASSERT_EQ(ftdi_set_bitmode(pins.ctx(), 0x4F, BITMODE_SYNCBB), 0);

  const auto chip = sim::report()["chips"][0];
  EXPECT_EQ(chip["key"], "1-4");
  const auto a = chip["interfaces"]["A"];
  // Opening through libftdi itself resets the chip and sets a default baud rate. That is why
  // "reset" and a first "baudrate" come before the pair from set_board_line, and why the 115200 is
  // at index 3.
  EXPECT_EQ(event_names(a["events"]),
            (std::vector<std::string>{"open", "reset", "baudrate", "baudrate", "line", "latency", "modem", "close"}));
  // The mode the Client constructor sets.
  EXPECT_EQ(a["events"][0]["detach_mode"], AUTO_DETACH_REATACH_SIO_MODULE);
  EXPECT_EQ(a["events"][3]["value"], 115200);
  EXPECT_EQ(a["line"], json({{"baudrate", 115200}, {"data_bits", 8}, {"parity", "N"}, {"stop_bits", 1}}));
  EXPECT_EQ(a["modem"], json({{"dtr", true}, {"rts", false}}));
  EXPECT_EQ(a["bytes_to_device"], 2);
  EXPECT_EQ(a["bytes_to_host"], 6);
  // One write, and IN transfers until the reply was complete (empty ones too).
  EXPECT_EQ(chip["bulk_transfers"]["out"], 1);
  // A lower bound, because read_for polls until its time is up and the number of polls depends on
  // the machine.
  EXPECT_GE(chip["bulk_transfers"]["in"], 1);
  EXPECT_EQ(a["device"]["wake_replies"], 1);
  EXPECT_EQ(a["open"], false);
  const auto b = chip["interfaces"]["B"];
  EXPECT_EQ(b["model"], "none");
  EXPECT_EQ(b["mode"], "sync_bitbang");
  // The time cannot be known beforehand, so it is copied from the event itself; the other fields
  // must match exactly, with none added.
  EXPECT_EQ(b["events"].back(), json({{"event", "bitmode"}, {"mode", BITMODE_SYNCBB}, {"mask", 0x4F},
                                      {"t_ms", b["events"].back()["t_ms"]}}));

  const auto path = std::filesystem::temp_directory_path() / "korvex-sim-report-test.json";
  sim::write_report(path.string());
  std::ifstream in(path);
  // No libftdi call comes between writing and comparing, so the file and the live report describe
  // the same state.
  EXPECT_EQ(json::parse(in), sim::report());
  std::filesystem::remove(path);
}

TEST(SimReport, NewScenarioStartsAFreshReportAndUnplugsOldHandles) {
  sim::load_scenario(board_chip(1, 4));
  Client client;
  ASSERT_EQ(client.open("1-4"), 0);
  // The same scenario again, so the new chip has the same key as the old one. The open handle must
  // still not carry over to it.
  sim::load_scenario(board_chip(1, 4));
  EXPECT_EQ(client.write("\n\r"), -4) << "the handle belongs to a chip that is gone";
  // The open made before the reload is not counted for the new chip.
  EXPECT_EQ(sim::report()["chips"][0]["interfaces"]["A"]["opens"], 0);
}

// Run as a child process by the test below: the rig takes its scenario from KORVEX_SIM_SCENARIO.
// Disabled in normal runs: ScenarioAndReportComeFromTheEnvironment runs it in a child process.
TEST(SimEnvironmentChild, DISABLED_WakesTheBoardOfTheEnvironmentsScenario) {
  // Covers a run with disabled tests enabled by hand, where no parent has set up a scenario.
  if (!std::getenv("KORVEX_SIM_SCENARIO")) GTEST_SKIP() << "runs as the child of ScenarioAndReportComeFromTheEnvironment";
  Client client;
  // The key of board_chip(7, 1), which the parent writes. Nothing here calls load_scenario, so
  // finding this chip shows that the environment was used.
  ASSERT_EQ(client.open("7-1"), 0);
  client.set_board_line();
  ASSERT_EQ(client.write("\n\r"), 2);
  EXPECT_EQ(client.read_for(20ms), "\r\nKVX>");
}

TEST(SimEnvironment, ScenarioAndReportComeFromTheEnvironment) {
  // The process ID keeps test runs that overlap in time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("korvex-sim-env-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto scenario = dir / "scenario.json";
  const auto report = dir / "report.json";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the child starts.
  std::ofstream(scenario) << board_chip(7, 1).dump();

  test_support::ChildProcess::Options options;
  options.extra_env = {{"KORVEX_SIM_SCENARIO", scenario.string()}, {"KORVEX_SIM_REPORT", report.string()}};
  // Starts this same test binary again through /proc/self/exe. The first flag is needed because of
  // the DISABLED_ prefix, and the filter keeps the child from running this test and starting
  // children of its own.
  test_support::ChildProcess child(
      {std::filesystem::read_symlink("/proc/self/exe").string(),
       "--gtest_also_run_disabled_tests",
       "--gtest_filter=SimEnvironmentChild.DISABLED_WakesTheBoardOfTheEnvironmentsScenario"},
      options);
  ASSERT_EQ(child.wait_exit(20s), 0) << child.stdout_text() << child.stderr_text();
  // Exit code 0 is not enough: gtest also returns it when the test was skipped or the filter
  // matched nothing. The OK line proves that the test ran and passed.
  EXPECT_NE(child.stdout_text().find("[       OK ]"), std::string::npos) << child.stdout_text();

  // Read after wait_exit, because the report is written when the child exits.
  std::ifstream in(report);
  ASSERT_TRUE(in) << "no report written at exit";
  const auto written = json::parse(in);
  EXPECT_EQ(written["chips"][0]["key"], "7-1");
  EXPECT_EQ(written["chips"][0]["interfaces"]["A"]["device"]["wake_replies"], 1);
  // Not reached after a failed ASSERT, so the files then stay for inspection.
  std::filesystem::remove_all(dir);
}

}  // namespace
