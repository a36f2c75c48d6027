// The read-back after a run on the simulated rig: the board's command line answers with the new
// version, keeps the old one, leaves a written component out, or does not answer; the last page's
// lines and the history rows follow. The wait is shortened to a fraction of a second.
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

json identity(const std::string& fpga, std::optional<std::string> stm32) {
  json id = {{"model", "KX-1"}, {"fpga", {{"fw", fpga}, {"hw", "2"}}}};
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
        ReadBackCase{"LeavesTheStm32Out", identity("1.3.0", std::nullopt), Status::confirmed, Status::not_reported,
                     "Installed now: 1.3.0 (was 1.2.0)", "not reported by the device", true, "success", ""},
        ReadBackCase{"DoesNotAnswer", {{"silent", true}}, Status::no_answer, Status::no_answer,
                     "not reported by the device", "not reported by the device", false,
                     "not confirmed by read-back", "the device did not answer within 0 s after the update"}),
    [](const auto& info) { return info.param.name; });

TEST(ReadBack, ABoardThatComesBackLateIsAskedAgainUntilItAnswers) {
  const json record = updated_board_record();
  const std::vector<WrittenComponent> written{{"fpga", "1.2.0", "1.3.0", "uart-fpgaflash"}};
  int asked = 0;
  // Not back for the first two questions, as a board that restarts.
  const VersionReader reader = [&](const json& connection, int) -> std::optional<json> {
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
  const std::vector<WrittenComponent> written{{"fpga", "1.2.0", "1.3.0", "uart-fpgaflash"}};
  CancelToken cancel;
  const VersionReader reader = [&](const json&, int) -> std::optional<json> {
    cancel.request();
    return std::nullopt;
  };
  const ReadBack readback = read_back(updated_board_record(), {}, written, {60s, 2s, 100}, ReadBackHooks{}, cancel, reader);
  ASSERT_EQ(readback.components.size(), 1u);
  EXPECT_EQ(readback.components[0].status, Status::no_answer);
}

}  // namespace
