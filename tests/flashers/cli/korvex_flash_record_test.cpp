// What korvex-flash keeps of its runs, as a child process: the row of each run in the update
// history (also of a run killed with SIGKILL), --history as a table and as JSON lines that give
// back every field, and the log of --log.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/download.hpp"
#include "history/history_store.hpp"
#include "history/history_text.hpp"
#include "korvex_version.hpp"
#include "tests/flashers/cli/flash_program.hpp"
#include "tests/logging/output_capture.hpp"
#include "tests/support/child_process.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using flash_cli_test::ProgramOutcome;
using test_support::ChildProcess;

using flash_cli_test::sim_program;
// The location becomes the device of the history row. The password is there for the log test,
// which looks for it in the file.
const std::string connection =
    R"({"id": "uart-cli", "params": {"location": "1-2.3", "password": "s3cret-pw"}})";
// The description and the version end up in the row as component and version_chosen. A step of 1
// ms keeps the runs short.
const std::string component =
    R"({"method": "simulated", "step_ms": 1, "description": "FPGA", "version": "1.3.0"})";

// A user of their own: the history and the logs go into a test folder.
class FlashRecord : public ::testing::Test {
 protected:
  // The folder member is constructed before this body runs, so the path is valid. The temporary
  // stream closes at the end of the statement, and the file is complete before any program reads
  // it.
  FlashRecord() { std::ofstream(firmware()) << "firmware"; }

  fs::path firmware() const { return folder.path() / "firmware.bin"; }
  fs::path history_file() const { return folder.path() / "share" / "korvex-updater" / "history.sqlite"; }
  // The data folder set here is the one that history_file() starts from. The two must change
  // together, or the tests would look for the history in the wrong place.
  ChildProcess::Options options() const {
    return {{{"XDG_DATA_HOME", (folder.path() / "share").string()},
             {"XDG_STATE_HOME", (folder.path() / "state").string()}},
            {"KORVEX_SIM_SCENARIO"},
            {}};
  }
  // Runs the simulated program to its end with the given arguments. The program path goes in front
  // as the first argument, and both streams are read only after the wait, when the output is
  // complete. A run that is not over after 60 seconds gives status -1.
  ProgramOutcome run(std::vector<std::string> args) const {
    args.insert(args.begin(), sim_program);
    ChildProcess child(args, options());
    const auto status = child.wait_exit(60s);
    return {status.value_or(-1), child.stdout_text(), child.stderr_text()};
  }

  logging_test::TempFolder folder;
};

TEST_F(FlashRecord, EachRunIsARowAndHistoryJsonGivesBackEveryField) {
  ASSERT_EQ(run({"--connection", connection, "--component", component, firmware().string()}).status, 0);
  // The FPGA flasher of a chip that is not plugged in fails once it runs.
  const ProgramOutcome failed = run({"--connection", R"({"params": {"vid": 1027, "pid": 24592, "interface": 2, "location": "9-9"}})",
                              "--component", R"({"method": "fpgaflasher"})", firmware().string()});
  // A failure while flashing is status 1. A refused command line is status 2, so this also shows
  // that the arguments were accepted.
  ASSERT_EQ(failed.status, 1) << failed.err;

  // Rows come newest first: rows[0] is the failed run and rows[1] the successful one before it.
  const auto rows = HistoryStore(history_file()).newest();
  ASSERT_EQ(rows.size(), 2u);
  const HistoryEntry& done = rows[1];
  EXPECT_EQ(done.program, "korvex-flash");
  EXPECT_EQ(done.device, "1-2.3");
  EXPECT_EQ(done.component, "FPGA");
  EXPECT_EQ(done.version_chosen, "1.3.0");
  // The row keeps the file name without its folder. The two digests below identify the content.
  EXPECT_EQ(done.file, "firmware.bin");
  EXPECT_EQ(done.md5, md5_of_file(firmware()));
  EXPECT_EQ(done.sha256, sha256_of_file(firmware()));
  EXPECT_EQ(done.outcome, "success");
  EXPECT_GT(done.duration_ms, 0);
  // This component has no description, so its method stands in as the name.
  EXPECT_EQ(rows[0].component, "fpgaflasher");
  EXPECT_EQ(rows[0].device, "9-9");
  EXPECT_EQ(rows[0].outcome, "failed");
  // The program prints more around the error than the row keeps, so the row's text is searched for
  // within the error output.
  EXPECT_NE(failed.err.find(rows[0].error), std::string::npos) << rows[0].error;
  // Needed beside the search above, because an empty text is found in any string.
  EXPECT_FALSE(rows[0].error.empty());

  const ProgramOutcome listed = run({"--history", "--json"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  std::vector<HistoryEntry> read;
  std::istringstream lines(listed.out);
  // Each output line is one JSON object. Turning it back into an entry and comparing it with the
  // stored row shows that no field is lost on the way, so a new field has to be handled in both
  // directions.
  for (std::string line; std::getline(lines, line);) read.push_back(history_entry_from_json(json::parse(line)));
  EXPECT_EQ(read, rows);

  const ProgramOutcome newest = run({"--history", "--limit=1", "--json"});
  ASSERT_EQ(newest.status, 0) << newest.err;
  // The limit of 1 keeps the newest row, and the output is that one line and its line end, with no
  // heading or enclosing array.
  EXPECT_EQ(newest.out, history_json(rows[0]).dump() + "\n");

  const ProgramOutcome table = run({"--history"});
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_EQ(table.out, history_table(rows));
}

// Bytes that are not UTF-8 reach the history from the command line (a file name) and from devices
// (a module's error line). The JSON lines replace them as the diagnostics do, and the listing ends
// well.
TEST_F(FlashRecord, HistoryJsonReplacesBytesThatAreNotUtf8) {
  // Neither 0xFF nor 0xFE can occur in UTF-8, so each becomes one U+FFFD. A Linux file name may
  // hold both bytes.
  const fs::path odd_file = folder.path() / "fw-\xff\xfe.bin";
  std::ofstream(odd_file) << "firmware";
  const ProgramOutcome flashed = run({"--json", "--connection", connection, "--component", component, odd_file.string()});
  ASSERT_EQ(flashed.status, 0) << flashed.err;
  // The result of the run names the full path, while its history row, checked further down, has
  // only the file name.
  EXPECT_EQ(json::parse(flashed.out).at("file"), (folder.path() / "fw-\uFFFD\uFFFD.bin").string());
  // Written straight into the store, since the simulated run does not produce an error text with
  // such bytes.
  HistoryEntry module_row;
  module_row.time = "2026-12-16T09:06:52Z";
  module_row.program = history_program::flash;
  // 0xC3 opens a sequence of two bytes, but "(" cannot continue it. Only the first byte is
  // replaced and the bracket has to survive.
  module_row.file = "dante-\xc3(.dnt";
  module_row.outcome = history_outcome::failed;
  // The literal is split because "c" is a hexadecimal digit and would otherwise be read as part of
  // the escape before it.
  module_row.error = "Programming: netflash: \xe9" "chec \xff";
  HistoryStore(history_file()).add(module_row);

  const ProgramOutcome listed = run({"--history", "--json"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  std::vector<json> lines;
  std::istringstream in(listed.out);
  // The parser rejects text that is not valid UTF-8, so a byte left unreplaced would make this
  // throw.
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  ASSERT_EQ(lines.size(), 2u) << listed.out;
  // The row added by hand is listed first, before that of the flash run.
  EXPECT_EQ(lines[0].at("file"), "dante-\uFFFD(.dnt");
  EXPECT_EQ(lines[0].at("error"), "Programming: netflash: \uFFFDchec \uFFFD");
  EXPECT_EQ(lines[1].at("file"), "fw-\uFFFD\uFFFD.bin");
  EXPECT_EQ(lines[1].at("outcome"), "success");

  // The table has to cope with the same bytes. Only its exit status is checked.
  EXPECT_EQ(run({"--history"}).status, 0) << "the table";
}

// SIGKILL cannot be caught, so the program has no chance to write anything at its end. The row can
// be there only if it was stored before the flash was over, with an outcome that a normal end
// would replace.
TEST_F(FlashRecord, ARunKilledWithSigkillLeavesARowMarkedNotFinished) {
  // Steps of 50 ms instead of 1 leave time to kill the run before it finishes.
  ChildProcess child({sim_program, "--connection", connection, "--component",
                      R"({"method": "simulated", "step_ms": 50, "description": "FPGA"})", firmware().string()},
                     options());
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // The state name in the error output shows that flashing is under way. The deadline keeps a
  // program that never gets there from hanging the test.
  while (child.stderr_text().find("Checking...") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  // The loop also ends at the deadline, so the text is looked for once more before the kill.
  ASSERT_NE(child.stderr_text().find("Checking..."), std::string::npos) << child.stderr_text();
  child.signal(SIGKILL);
  // A child ended by a signal is reported as 128 plus its number, here 128 + 9 = 137.
  EXPECT_EQ(child.wait_exit(10s), 128 + SIGKILL);

  const auto rows = HistoryStore(history_file()).newest();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].outcome, "not finished");
  EXPECT_EQ(rows[0].component, "FPGA");
}

// The log begins with the program's header, and every line of it is stamped: also the diagnostics
// that go to the log only while the terminal shows the progress.
TEST_F(FlashRecord, LogHoldsTheRunWithThePasswordMasked) {
  const fs::path log = folder.path() / "run.log";
  const ProgramOutcome outcome =
      run({"--log", log.string(), "--connection", connection, "--component", component, firmware().string()});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  const std::string logged = logging_test::read_text(log);
  // Date, time with three digits of milliseconds, and a space, which belongs to the stamp.
  const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )";
  std::istringstream lines(logged);
  std::vector<std::string> header(2);
  std::getline(lines, header[0]);
  std::getline(lines, header[1]);
  // regex_match() has to cover the whole line, so nothing may follow the version.
  EXPECT_TRUE(std::regex_match(header[0], std::regex(stamp + "korvex-flash " + korvex_version))) << header[0];
  EXPECT_TRUE(std::regex_match(header[1], std::regex(stamp + R"(Signing: not used \(.*\))"))) << header[1];
  // Goes on from the third line, as the two header lines have been read. The search is tied to the
  // start of the line and leaves the rest free.
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(std::regex_search(line, std::regex("^" + stamp))) << line;
  }
  EXPECT_NE(logged.find("Finished.\n"), std::string::npos) << logged;
  // The key stays in the log with a masked value. The check after it makes sure that the password
  // does not appear elsewhere, for instance in a copy of the command line.
  EXPECT_NE(logged.find(R"("password":"********")"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("s3cret-pw"), std::string::npos);
  // Only the owner may read and write the log. The mask drops the special mode bits and leaves the
  // nine permission bits for the comparison.
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The state folder is named in the child's environment but must not be created: the log went to
  // the path given with --log.
  EXPECT_FALSE(fs::exists(folder.path() / "state")) << "korvex-flash keeps no log unless asked";
}

// A command line to be refused, and a part of the error text that tells why.
struct RecordUsageCase {
  std::string name;
  std::vector<std::string> args;
  std::string err;
};

void PrintTo(const RecordUsageCase& c, std::ostream* out) { *out << c.name; }

// FlashRecord already derives from ::testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class FlashRecordUsage : public FlashRecord, public ::testing::WithParamInterface<RecordUsageCase> {};

TEST_P(FlashRecordUsage, IsRefusedWithStatusTwo) {
  const ProgramOutcome outcome = run(GetParam().args);
  EXPECT_EQ(outcome.status, 2);
  EXPECT_NE(outcome.err.find(GetParam().err), std::string::npos) << outcome.err;
  // The refusal has to come before the history is opened, since opening it could create the file.
  // This holds for the cases with --history too.
  EXPECT_FALSE(fs::exists(history_file()));
}

// Values are given both as a separate argument and after "=", as both forms are accepted. In the
// last case --log ends the command line, so there is nothing left to be its value.
INSTANTIATE_TEST_SUITE_P(
    Table, FlashRecordUsage,
    ::testing::Values(
        RecordUsageCase{"LimitZero", {"--history", "--limit", "0"}, "--limit needs a positive whole number, got \"0\""},
        RecordUsageCase{"LimitNotANumber", {"--history", "--limit=ten"}, "got \"ten\""},
        RecordUsageCase{"LimitWithoutHistory", {"--limit", "3"}, "option --limit belongs to --history"},
        RecordUsageCase{"HistoryWithARun", {"--history", "--connection", "{}"}, "--connection does not go with it"},
        RecordUsageCase{"LogWithoutFile", {"--history", "--log"}, "option --log needs a value"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
