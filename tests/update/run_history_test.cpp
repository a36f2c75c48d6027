// The update history of wizard runs: a run of the update layer and two korvex-flash processes
// writing at once all land; a file whose run fails is a failed row with the error's text.
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "history/history_recorder.hpp"
#include "tests/logging/output_capture.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/test_catalogue.hpp"
#include "update/run_history.hpp"
#include "update/update_run.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::ChildProcess;

using test_support::empty_md5;

// A device with one simulated file to write. The file is /dev/null, which reads as empty, so the
// md5 argument decides the run: empty_md5 lets it succeed, another digest makes it fail. A larger
// step_ms stretches the run.
json record(int step_ms, const std::string& md5) {
  // The history row takes its values from here: "1.0" becomes version_before, "2.0" version_chosen
  // and the location "1-4" the device.
  return {{"model", "DX-200"},
          {"main", {{"fw", "1.0"}}},
          {"connections", json::array({{{"id", "uart-cli"}, {"type", "ftdi"}, {"params", {{"location", "1-4"}}}}})},
          {"install",
           {{"components",
             {{"main", json::array({{{"file", "file:///dev/null"}, {"md5", md5}, {"method", "simulated"},
                                     {"step_ms", step_ms}, {"version", "2.0"}, {"connection", "uart-cli"},
                                     {"update", true}, {"local_path", "/dev/null"}}})}}}}}};
}

// Runs the update with its history written through the recorder, which the caller keeps alive and
// may share between runs.
UpdateOutcome run_with_history(HistoryRecorder& recorder, const json& device) {
  RunHistory history(recorder, device);
  UpdateRunHooks hooks;
  hooks.idle_interval = 5ms;
  // Must come before run_update, which reports to the history only through these hooks. The
  // history is declared first, so it outlives them.
  history.attach(hooks);
  CancelToken cancel;
  return run_update(device, {}, cancel, hooks);
}

TEST(RunHistory, AWizardRunAndTwoKorvexFlashRunsInParallelAllLand) {
  logging_test::TempFolder folder;
  const auto share = folder.path() / "share";
  std::ofstream(folder.path() / "fw.bin") << "firmware";
  std::vector<std::unique_ptr<ChildProcess>> flashes;
  for (const char* device : {"1-5", "1-6"}) {
    // XDG_DATA_HOME leads each process to the same history file that the recorder below opens, and
    // the location in --connection becomes its row's device.
    flashes.push_back(std::make_unique<ChildProcess>(
        std::vector<std::string>{KORVEX_BINARY_DIR "/korvex-flash-sim", "--connection",
                                 json{{"params", {{"location", device}}}}.dump(), "--component",
                                 R"({"method": "simulated", "step_ms": 10})", (folder.path() / "fw.bin").string()},
        ChildProcess::Options{{{"XDG_DATA_HOME", share.string()}}, {"KORVEX_SIM_SCENARIO"}, {}}));
  }
  // The wizard's run goes on while both processes write theirs.
  for (auto& flash : flashes) {
    // Each process gets its own 30 s. Running out of time does not fail the test here; the exit
    // codes and rows below decide.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (flash->stderr_text().find("Downloading") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
  }
  HistoryRecorder recorder(share / "korvex-updater" / "history.sqlite");
  EXPECT_EQ(run_with_history(recorder, record(10, empty_md5)).result, UpdateOutcome::Result::succeeded);
  // Both processes must have ended before the history is read, or their rows could still be
  // absent.
  for (auto& flash : flashes) EXPECT_EQ(flash->wait_exit(60s), 0) << flash->stderr_text();

  // Keyed by program and device, since the order in which three parallel writers land is not
  // fixed.
  std::map<std::string, std::string> outcome_by_device;
  for (const HistoryEntry& row : HistoryStore(share / "korvex-updater" / "history.sqlite").newest()) {
    outcome_by_device[row.program + " " + row.device] = row.outcome;
  }
  const std::map<std::string, std::string> expected{
      {"korvex-updater 1-4", "success"}, {"korvex-flash 1-5", "success"}, {"korvex-flash 1-6", "success"}};
  EXPECT_EQ(outcome_by_device, expected);
}

TEST(RunHistory, AFileWhoseRunFailsIsAFailedRowWithTheErrorText) {
  logging_test::TempFolder folder;
  HistoryRecorder recorder(folder.path() / "history.sqlite");
  const UpdateOutcome outcome = run_with_history(recorder, record(1, "0123456789abcdef0123456789abcdef"));
  ASSERT_EQ(outcome.result, UpdateOutcome::Result::failed);
  const auto rows = HistoryStore(folder.path() / "history.sqlite").newest();
  // Stops the test here on an empty history, before rows[0] is touched.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].outcome, "failed");
  EXPECT_EQ(rows[0].error, outcome.error);
  EXPECT_EQ(rows[0].version_before, "1.0");
  EXPECT_EQ(rows[0].version_chosen, "2.0");
  // The row keeps the md5 the entry gave, not that of the file's content.
  EXPECT_EQ(rows[0].md5, "0123456789abcdef0123456789abcdef");
  // The entry has no sha256, so this digest cannot have been copied from it.
  EXPECT_EQ(rows[0].sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
