// The read-back after a run: the board's command line on the simulated rig answers with the new
// version, keeps the old one, leaves a written component out, or does not answer; the Dante
// module's shell (the tests' simulator behind busybox telnetd) reports its web version; the last
// page's lines, the warning's meaning and the history rows follow. The wait is shortened to a
// fraction of a second.
#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "history/history_recorder.hpp"
#include "sim/sim.hpp"
#include "tests/logging/output_capture.hpp"
#include "tests/support/telnetd.hpp"
#include "tests/support/test_catalogue.hpp"
#include "update/readback.hpp"
#include "update/run_history.hpp"
#include "update/update_run.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Status = ComponentCheck::Status;

using test_support::empty_md5;

// A simulated file of the component at 1 ms a step, as the firmware fetch leaves it.
json fetched_file(const std::string& version, const std::string& connection) {
  return {{"file", "https://downloads.example/fw/app-" + version + ".bin"},
          {"md5", empty_md5},
          {"method", "simulated"},
          {"step_ms", 1},
          {"version", version},
          {"connection", connection},
          {"update", true},
          {"local_path", "/dev/null"}};
}

// A board at USB key 1-2.3 that ran FPGA 1.2.0 and STM32 0.9 before, updated to FPGA 1.3.0 and
// STM32 1.0.
json updated_board_record() {
  const auto ftdi = [](const char* id, const char* interface) {
    return json{{"id", id},
                {"type", "ftdi"},
                {"params", {{"vid", "0x0403"}, {"pid", "0x6010"}, {"interface", interface}, {"location", "1-2.3"}}}};
  };
  return {{"model", "KX-1"},
          {"fpga", {{"fw", "1.2.0"}, {"hw", "2"}}},
          {"stm32", {{"fw", "0.9"}}},
          {"connections", json::array({ftdi("uart-cli", "1"), ftdi("uart-fpgaflash", "2")})},
          {"install",
           {{"components",
             {{"fpga", json::array({fetched_file("1.3.0", "uart-fpgaflash")})},
              {"stm32", json::array({fetched_file("1.0", "uart-cli")})}}}}}};
}

// Plugs in the board with these command-line parameters.
void plug_board(const json& board) { sim::load_scenario(test_support::board_cli_scenario(board)); }

struct ReadBackCase {
  std::string name;
  json board;  // the board-cli parameters after the run
  Status fpga;
  Status stm32;
  std::string fpga_line;
  std::string stm32_line;
  bool confirmed;
  std::string fpga_history;  // the outcome of the FPGA file's row
  std::string fpga_reason;   // its error text
};

void PrintTo(const ReadBackCase& c, std::ostream* out) { *out << c.name; }

class ReadBackOnTheRig : public ::testing::TestWithParam<ReadBackCase> {};

TEST_P(ReadBackOnTheRig, LinesAndHistoryFollowWhatTheBoardReports) {
  const ReadBackCase& c = GetParam();
  logging_test::TempFolder folder;
  const auto history_file = folder.path() / "history.sqlite";
  plug_board(c.board);
  const json record = updated_board_record();

  HistoryRecorder recorder(history_file);
  RunHistory history(recorder, record);
  UpdateRunHooks hooks;
  hooks.idle_interval = 5ms;
  history.attach(hooks);
  CancelToken cancel;
  const UpdateOutcome outcome = run_update(record, {}, cancel, hooks);
  ASSERT_EQ(outcome.result, UpdateOutcome::Result::succeeded) << outcome.error;
  ASSERT_EQ(history.written().size(), 2u);

  const ReadBackTiming timing{300ms, 50ms, 100};
  int idle_calls = 0;
  ReadBackHooks wait_hooks;
  wait_hooks.idle = [&] { ++idle_calls; };
  wait_hooks.idle_interval = 10ms;
  const ReadBack readback = read_back(record, {}, history.written(), timing, wait_hooks, cancel);
  history.apply(readback, timing);

  ASSERT_EQ(readback.components.size(), 2u);
  EXPECT_EQ(readback.components[0].written.component, "fpga");
  EXPECT_EQ(readback.components[0].status, c.fpga);
  EXPECT_EQ(readback.components[1].status, c.stm32);
  EXPECT_EQ(installed_now_line(readback.components[0]), c.fpga_line);
  EXPECT_EQ(installed_now_line(readback.components[1]), c.stm32_line);
  EXPECT_EQ(readback.confirmed(), c.confirmed);
  EXPECT_EQ(readback.timed_out(), c.fpga == Status::no_answer);
  if (c.fpga == Status::no_answer) {
    EXPECT_GT(idle_calls, 0) << "the caller's window went unserved while waiting";
  }

  const auto rows = HistoryStore(history_file).newest();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].component, "fpga");
  EXPECT_EQ(rows[1].outcome, c.fpga_history);
  EXPECT_EQ(rows[1].error, c.fpga_reason);
  EXPECT_EQ(rows[1].version_before, "1.2.0");
  EXPECT_EQ(rows[1].version_chosen, "1.3.0");
  EXPECT_EQ(rows[1].device, "1-2.3");
  EXPECT_EQ(rows[1].model, "KX-1");
  EXPECT_EQ(rows[1].file, "app-1.3.0.bin");
}

json identity(std::optional<std::string> fpga, std::optional<std::string> stm32) {
  json id = {{"model", "KX-1"}};
  if (fpga) id["fpga"] = {{"fw", *fpga}, {"hw", "2"}};
  if (stm32) id["stm32"] = {{"fw", *stm32}};
  return {{"identity", id}};
}

INSTANTIATE_TEST_SUITE_P(
    Boards, ReadBackOnTheRig,
    ::testing::Values(
        ReadBackCase{"ReportsTheNewVersions", identity("1.3.0", "1.0"), Status::confirmed, Status::confirmed,
                     "Installed now: 1.3.0 (was 1.2.0)", "Installed now: 1.0 (was 0.9)", true, "success", ""},
        ReadBackCase{"KeepsTheOldFpga", identity("1.2.0", "1.0"), Status::differs, Status::confirmed,
                     "Installed now: 1.2.0 (was 1.2.0)", "Installed now: 1.0 (was 0.9)", false,
                     "not confirmed by read-back", "the device reports 1.2.0 after the update"},
        // Both were reported before the update: one the board leaves out now is not confirmed.
        ReadBackCase{"LeavesTheStm32Out", identity("1.3.0", std::nullopt), Status::confirmed,
                     Status::no_longer_reported, "Installed now: 1.3.0 (was 1.2.0)",
                     "no longer reported by the device (was 0.9)", false, "success", ""},
        ReadBackCase{"LeavesTheFpgaOut", identity(std::nullopt, "1.0"), Status::no_longer_reported, Status::confirmed,
                     "no longer reported by the device (was 1.2.0)", "Installed now: 1.0 (was 0.9)", false,
                     "not confirmed by read-back", "the device no longer reports it after the update"},
        ReadBackCase{"DoesNotAnswer", {{"silent", true}}, Status::no_answer, Status::no_answer,
                     "not reported by the device", "not reported by the device", false,
                     "not confirmed by read-back", "the device did not answer within 0 s after the update"}),
    [](const auto& info) { return info.param.name; });

TEST(ReadBack, ABoardThatComesBackLateIsAskedAgainUntilItAnswers) {
  const json record = updated_board_record();
  const std::vector<WrittenComponent> written{{"fpga", "1.2.0", "1.3.0", "uart-fpgaflash", "fpgaflasher"}};
  int asked = 0;
  // Not back for the first two questions, as a board that restarts.
  const VersionReader reader = [&](VersionSource source, const json& connection, int) -> std::optional<json> {
    EXPECT_EQ(source, VersionSource::board);
    EXPECT_EQ(connection.at("id"), "uart-cli");
    if (++asked < 3) return std::nullopt;
    return json{{"fpga", {{"fw", "1.3.0"}}}};
  };
  CancelToken cancel;
  const ReadBack readback = read_back(record, {}, written, {10s, 1ms, 100}, ReadBackHooks{}, cancel, reader);
  EXPECT_EQ(asked, 3);
  ASSERT_EQ(readback.components.size(), 1u);
  EXPECT_EQ(readback.components[0].status, Status::confirmed);
}

TEST(ReadBack, ACancelEndsTheWaitAsNoAnswer) {
  const std::vector<WrittenComponent> written{{"fpga", "1.2.0", "1.3.0", "uart-fpgaflash", "fpgaflasher"}};
  CancelToken cancel;
  const VersionReader reader = [&](VersionSource, const json&, int) -> std::optional<json> {
    cancel.request();
    return std::nullopt;
  };
  const ReadBack readback = read_back(updated_board_record(), {}, written, {60s, 2s, 100}, ReadBackHooks{}, cancel, reader);
  ASSERT_EQ(readback.components.size(), 1u);
  EXPECT_EQ(readback.components[0].status, Status::no_answer);
}

TEST(ReadBack, AComponentTheDeviceReportedNeitherBeforeNorAfterKeepsTheSuccess) {
  const std::vector<WrittenComponent> written{{"web", "", "1.3.0", "uart-cli", "simulated"}};
  const VersionReader reader = [](VersionSource, const json&, int) -> std::optional<json> {
    return json{{"model", "KX-1"}, {"fpga", {{"fw", "1.3.0"}}}};
  };
  CancelToken cancel;
  const ReadBack readback = read_back(updated_board_record(), {}, written, {10s, 1ms, 100}, ReadBackHooks{}, cancel, reader);
  ASSERT_EQ(readback.components.size(), 1u);
  EXPECT_EQ(readback.components[0].status, Status::not_reported);
  EXPECT_EQ(installed_now_line(readback.components[0]), "not reported by the device");
  EXPECT_TRUE(readback.confirmed());
  EXPECT_EQ(no_longer_reported_meaning(readback), "");
}

TEST(ReadBack, AMissingFpgaImageMayNotHaveLoadedAndOtherMissingFirmwareMayNotHaveStarted) {
  const auto check = [](const char* component, const char* method, Status status) {
    return ComponentCheck{{component, "1.2.0", "1.3.0", "uart-cli", method}, status, {}};
  };
  ReadBack readback;
  readback.components = {check("fpga", "fpgaflasher", Status::no_longer_reported),
                         check("web", "simulated", Status::confirmed),
                         check("main", "stm32flasher", Status::no_longer_reported)};
  EXPECT_FALSE(readback.confirmed());
  EXPECT_FALSE(readback.timed_out());
  EXPECT_EQ(no_longer_reported_meaning(readback),
            "The device no longer reports fpga after the update: the image may not have loaded. Switch the device "
            "off and on, then search again. The device no longer reports main after the update: its new firmware "
            "may not have started.");
}

// A Dante module: the tests' module-shell simulator behind busybox telnetd, with this web page.
class ModuleShell {
 public:
  explicit ModuleShell(const std::string& web_page)
      : m_telnetd(test_support::TelnetdPeer::module_shell({"--web-page", web_page})) {}
  bool ready() const { return m_telnetd.ready(); }
  const std::string& reason() const { return m_telnetd.reason(); }
  // Its login as a catalogue writes it, the host as "$HOSTNAME".
  json connection() const {
    return {{"id", "dante-telnet-flash"},
            {"type", "telnet"},
            {"params",
             {{"hostname", "$HOSTNAME"},
              {"port", m_telnetd.port()},
              {"username", "root"},
              {"password", "secret"},
              {"tftp_port", 69},
              {"timeout", "3000"}}}};
  }

 private:
  test_support::TelnetdPeer m_telnetd;
};

const VariableTable module_host{{"$HOSTNAME", "127.0.0.1"}};
// The module logs in within its own 3 s waits; it is there from the first question.
const ReadBackTiming module_timing{20s, 50ms, 3000};

struct ModuleCase {
  std::string name;
  std::string web_page;  // the module shell's --web-page
  std::string before;    // the version known before the update
  Status status;
  std::string line;
  bool confirmed;
};

void PrintTo(const ModuleCase& c, std::ostream* out) { *out << c.name; }

class ModuleReadBack : public ::testing::TestWithParam<ModuleCase> {};

// A device found on the network only: no board command line, the module's login its one way in.
TEST_P(ModuleReadBack, AsksTheModuleForItsWebVersion) {
  const ModuleCase& c = GetParam();
  const ModuleShell module(c.web_page);
  if (!module.ready()) GTEST_SKIP() << module.reason();
  const json device = {{"model", "KX-100"},
                       {"connections",
                        json::array({{{"id", "net-discovery"},
                                      {"checked", true},
                                      {"params", {{"SRV", "_netaudio-cmc._udp.local"}, {"hostname", "127.0.0.1"}}}},
                                     module.connection()})}};
  const std::vector<WrittenComponent> written{{"dante", c.before, "4.1", "dante-telnet-flash", "danteflasher"}};
  CancelToken cancel;
  const ReadBack readback = read_back(device, module_host, written, module_timing, ReadBackHooks{}, cancel);
  ASSERT_EQ(readback.components.size(), 1u);
  EXPECT_EQ(readback.components[0].status, c.status);
  EXPECT_EQ(installed_now_line(readback.components[0]), c.line);
  EXPECT_EQ(readback.confirmed(), c.confirmed);
}

INSTANTIATE_TEST_SUITE_P(
    WebPages, ModuleReadBack,
    ::testing::Values(
        ModuleCase{"ReportsTheChosenVersion", "4.1", "", Status::confirmed, "Installed now: 4.1 (was none)", true},
        ModuleCase{"ReportsAnotherVersion", "4.0", "4.0", Status::differs, "Installed now: 4.0 (was 4.0)", false},
        ModuleCase{"PageWithoutAVersionThatHadNone", "plain", "", Status::not_reported, "not reported by the device",
                   true},
        ModuleCase{"PageThatLostItsVersion", "plain", "4.0", Status::no_longer_reported,
                   "no longer reported by the device (was 4.0)", false}),
    [](const auto& info) { return info.param.name; });

// A board with a Dante module: the board's components are asked over its command line, the
// module's own over its login, even where the board's identity names a version for it too.
TEST(ReadBack, EachComponentIsAskedWhereTheDeviceReportsIt) {
  const ModuleShell module("4.1");
  if (!module.ready()) GTEST_SKIP() << module.reason();
  plug_board({{"identity", {{"model", "KX-1"}, {"fpga", {{"fw", "1.3.0"}, {"hw", "2"}}}, {"dante", {{"fw", "3.9"}}}}}});
  json device = updated_board_record();
  device["connections"].push_back(module.connection());
  const std::vector<WrittenComponent> written{{"fpga", "1.2.0", "1.3.0", "uart-fpgaflash", "fpgaflasher"},
                                              {"dante", "3.9", "4.1", "dante-telnet-flash", "danteflasher"}};
  CancelToken cancel;
  const ReadBack readback = read_back(device, module_host, written, module_timing, ReadBackHooks{}, cancel);
  ASSERT_EQ(readback.components.size(), 2u);
  EXPECT_EQ(installed_now_line(readback.components[0]), "Installed now: 1.3.0 (was 1.2.0)");
  EXPECT_EQ(installed_now_line(readback.components[1]), "Installed now: 4.1 (was 3.9)");
  EXPECT_TRUE(readback.confirmed());
}

}  // namespace
