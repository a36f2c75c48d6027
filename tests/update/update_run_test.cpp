// The update run: the state line and the gauge it computes, the simulating flasher through the
// factory, and the outcomes of a failing flasher, a missing connection and a cancel.
#include <chrono>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "flashers/dummy_flasher.hpp"
#include "tests/support/test_catalogue.hpp"
#include "update/update_run.hpp"

namespace {

using nlohmann::json;
using State = IFlasher::State;
using RunResult = UpdateOutcome::Result;

struct StateLineCase {
  std::string name;
  State state;
  std::uint64_t done;
  std::uint64_t total;
  std::string line;
};

// GoogleTest finds this overload by argument type and prints the case name in a failure, not the
// raw bytes of the struct.
void PrintTo(const StateLineCase& c, std::ostream* out) { *out << c.name; }

class StateLine : public ::testing::TestWithParam<StateLineCase> {};

// The text is padded on the right to fifteen columns and each amount on the left to eight.
// "Downloading..." has 14 characters, so one space of padding and six spaces before "12" make the
// seven in the expected line. Longer amounts are not cut: 123456789 takes nine columns and shifts
// the rest of the line.
TEST_P(StateLine, IsTextInFifteenThenAmountsInEight) {
  const auto& c = GetParam();
  EXPECT_EQ(state_line(c.state, c.done, c.total), c.line);
}

INSTANTIATE_TEST_SUITE_P(
    Reports, StateLine,
    ::testing::Values(StateLineCase{"Downloading", State::Downloading, 12, 30, "Downloading...       12/      30 bytes"},
                      StateLineCase{"Done", State::Done, 30, 30, "DONE.                30/      30 bytes"},
                      StateLineCase{"WideAmounts", State::Programming, 123456789, 1234567890,
                                    "Programming... 123456789/1234567890 bytes"},
                      StateLineCase{"UnknownStateShowsItsNumber", static_cast<State>(42), 1, 2,
                                    "42                    1/       2 bytes"}),
    [](const auto& info) { return info.param.name; });

// `progress` is the per mille within one file, `files` the number of files sharing the gauge, and
// `base` the gauge value at which this file's share starts.
struct GaugeCase {
  std::string name;
  std::uint64_t progress;
  std::uint64_t files;
  std::uint64_t base;
  int value;
};

void PrintTo(const GaugeCase& c, std::ostream* out) { *out << c.name; }

class GaugeValue : public ::testing::TestWithParam<GaugeCase> {};

TEST_P(GaugeValue, MapsPerMilleOntoTheFilesInterval) {
  const auto& c = GetParam();
  EXPECT_EQ(gauge_value(c.progress, c.files, c.base), c.value);
}

// The rows expect base plus progress divided by files, in whole numbers. The end of the third of
// three files gives 666 + 1000 / 3 = 666 + 333 = 999, not 1000. A base of 500 with one full file
// would give 1500 and is held at 1000. Zero files must not divide by zero, so it counts as one and
// 400 stays 400.
INSTANTIATE_TEST_SUITE_P(Runs, GaugeValue,
                         ::testing::Values(GaugeCase{"OneFileEnd", 1000, 1, 0, 1000},
                                           GaugeCase{"SecondOfTwoStart", 0, 2, 500, 500},
                                           GaugeCase{"ThirdOfThreeEnd", 1000, 3, 666, 999},
                                           GaugeCase{"CappedAtRange", 1000, 1, 500, 1000},
                                           GaugeCase{"NoFilesCountsAsOne", 400, 0, 0, 400}),
                         [](const auto& info) { return info.param.name; });

// The digest of no bytes, which /dev/null gives.
using test_support::empty_md5;

// /dev/null is present without any download and reads as empty, so its digest is known in advance
// and the entry can be ticked with a "local_path" straight away.
json file_entry(const std::string& connection) {
  return {{"file", "file:///dev/null"}, {"md5", empty_md5},         {"method", "simulated"}, {"step_ms", 1},
          {"connection", connection},   {"update", true}, {"local_path", "/dev/null"}};
}

// "uart-cli" is the only connection here, so an entry that names any other id cannot be planned.
// The files all go under the one component "main" and therefore keep the order of the vector.
json simulated_device(const std::vector<json>& files) {
  return {{"model", "DX-200"},
          {"connections", json::array({{{"id", "uart-cli"}, {"type", "ftdi"}, {"params", json::object()}}})},
          {"install", {{"version", "1.3.0"}, {"components", {{"main", files}}}}}};
}

// A flasher that reports one programming step and then fails in its erase.
class FailingFlasher : public IFlasher {
 public:
  bool flash(const std::string&, const CancelToken&) override {
    m_progress_callback(State::Programming, 100, 1, 10, false);
    // The state passed to the error differs from the one just reported, so a test can tell that
    // the message takes its phase from the error and not from the last report.
    throw IFlasher::Error(State::Erasing, "the chip did not answer");
  }
};

// The simulating flasher at 1 ms a step that makes the run's cancel request itself, from its own
// thread, at its first report of the phase: the request is seen in that phase whatever the load.
class CancellingFlasher : public IFlasher {
 public:
  // The token is held by reference and must be the one given to the run, as the run would not see
  // a request made on a copy.
  CancellingFlasher(CancelToken& cancel, State phase) : m_cancel(cancel), m_phase(phase) {}

  bool flash(const std::string& path, const CancelToken& token) override {
    // The inner flasher gets the same token as the run, so it meets the request by itself. Its
    // callback captures `this`, which is fine because the inner object lives no longer than this
    // call.
    DummyFlasher inner(std::chrono::milliseconds(1));
    inner.m_progress_callback = [this](State state, int per_mille, int done, int total, bool cancellable) {
      // The request comes before the report is passed on, so it is already in place when the run
      // handles that report. Later reports of the same phase repeat it.
      if (state == m_phase) m_cancel.request();
      m_progress_callback(state, per_mille, done, total, cancellable);
    };
    return inner.flash(path, token);
  }

 private:
  CancelToken& m_cancel;
  State m_phase;
};

class UpdateRun : public ::testing::Test {
 protected:
  // Runs the device's update, recording what the page would show and every flasher built.
  UpdateOutcome run(const json& record, const FlasherFactory& make) {
    UpdateRunHooks hooks;
    hooks.show = [this](const RunDisplay& display) { shown.push_back(display); };
    hooks.idle_interval = std::chrono::milliseconds(5);
    return run_update(record, {}, cancel, hooks, [&](const json& connection, const json& entry) {
      // Recorded before `make` is called, so a factory that throws still leaves its entry in
      // `built`.
      built.push_back(entry);
      return make(connection, entry);
    });
  }

  // The simulating flasher at 1 ms a step.
  static std::unique_ptr<IFlasher> quick(const json&, const json&) {
    return std::make_unique<DummyFlasher>(std::chrono::milliseconds(1));
  }

  // Shared by the run and by the flashers that cancel it. GoogleTest builds a new fixture for each
  // test, so a request does not carry over.
  CancelToken cancel;
  std::vector<RunDisplay> shown;
  std::vector<json> built;
};

TEST_F(UpdateRun, SimulatedMethodRunsThroughTheFactoryAndSucceeds) {
  // Calls `run_update` without a factory, unlike the `run` helper, so the run's own factory has to
  // make a flasher for "simulated". With empty hooks the run must also manage without a display.
  const UpdateOutcome outcome =
      run_update(simulated_device({file_entry("uart-cli")}), {}, cancel, UpdateRunHooks{});
  EXPECT_EQ(outcome.result, RunResult::succeeded) << outcome.error;
  EXPECT_EQ(outcome.files_run, 1u);
}

TEST_F(UpdateRun, TwoFilesMoveTheGaugeThroughBothHalves) {
  const UpdateOutcome outcome = run(simulated_device({file_entry("uart-cli"), file_entry("uart-cli")}), quick);
  EXPECT_EQ(outcome.result, RunResult::succeeded);
  EXPECT_EQ(outcome.files_run, 2u);
  ASSERT_FALSE(shown.empty());

  // "Preparing..." starts each file where its half begins; its reports stay within its half; the
  // gauge shows the whole run and never goes back (it used to jump from 1000 to 0 between files).
  std::vector<std::size_t> starts;
  // Each file opens with one "Preparing..." line, so these indexes split the displays into the
  // part of the first file and that of the second.
  for (std::size_t i = 0; i < shown.size(); ++i) {
    if (shown[i].state_line == "Preparing...") starts.push_back(i);
  }
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0], 0u);
  EXPECT_EQ(shown[0].gauge, 0);
  // With two files each share is 1000 / 2 = 500, so the first runs from 0 to 500 and the second
  // from 500 to 1000. Index 0 was checked just above.
  for (std::size_t i = 1; i < starts[1]; ++i) EXPECT_LE(shown[i].gauge, 500) << shown[i].state_line;
  // The last report of the first file and the first of the second must meet at 500, which shows
  // that the gauge neither jumps nor drops between them.
  EXPECT_EQ(shown[starts[1] - 1].gauge, 500);
  EXPECT_EQ(shown[starts[1]].gauge, 500);
  for (std::size_t i = starts[1]; i < shown.size(); ++i) EXPECT_GE(shown[i].gauge, 500) << shown[i].state_line;
  for (std::size_t i = 1; i < shown.size(); ++i) EXPECT_GE(shown[i].gauge, shown[i - 1].gauge) << shown[i].state_line;
  EXPECT_EQ(shown.back().gauge, 1000);
  // The 30 bytes are the simulating flasher's own figures, since the file itself is empty.
  EXPECT_EQ(shown.back().state_line, "DONE.                30/      30 bytes");
}

TEST_F(UpdateRun, FailingFlasherEndsTheRunWithItsTextAndRunsNoFurtherFile) {
  const UpdateOutcome outcome = run(simulated_device({file_entry("uart-cli"), file_entry("uart-cli")}),
                                    [](const json&, const json&) { return std::make_unique<FailingFlasher>(); });
  EXPECT_EQ(outcome.result, RunResult::failed);
  // "Erasing" comes from the state given to the error. An error made without a state shows its
  // bare text, as in `FactoryErrorFailsTheRun`.
  EXPECT_EQ(outcome.error, "Erasing: the chip did not answer");
  EXPECT_EQ(built.size(), 1u);
  // A file whose flasher throws does not count as run, whereas a cancelled one does.
  EXPECT_EQ(outcome.files_run, 0u);
}

// The page names the file under way; a failure while the second flasher works is a failure on the
// device (it may have stopped answering), unlike a plan that cannot be made.
TEST_F(UpdateRun, FileLineNamesEachFileAndTheSecondFailsOnTheDevice) {
  json first = file_entry("uart-cli");
  first["description"] = "FPGA image";
  first["version"] = "1.3.0";
  json second = file_entry("uart-cli");
  second["description"] = "Controller";
  // A number on purpose: the file line has to accept a version that is not a string.
  second["version"] = 7;
  const UpdateOutcome outcome = run(simulated_device({first, second}), [&](const json&, const json& entry) -> std::unique_ptr<IFlasher> {
    // The entry picks the flasher by its whole value. This works because the two entries differ in
    // their texts and contain no variables that the plan would replace.
    if (entry == second) return std::make_unique<FailingFlasher>();
    return std::make_unique<DummyFlasher>(std::chrono::milliseconds(1));
  });
  EXPECT_EQ(outcome.result, RunResult::failed);
  EXPECT_TRUE(outcome.failed_on_device);
  std::vector<std::string> lines;
  for (const RunDisplay& display : shown) {
    // Only neighbouring repeats are merged, so a line that came back after the other file's line
    // would show up as a third element.
    if (lines.empty() || lines.back() != display.file_line) lines.push_back(display.file_line);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"File 1 of 2: FPGA image 1.3.0", "File 2 of 2: Controller 7"}));
  // Two spaces follow the colon: one ends the prefix, the other separates the empty description
  // from the empty version.
  EXPECT_EQ(file_line(1, 1, json::object()), "File 1 of 1:  ") << "an entry without texts still has its line";
}

TEST_F(UpdateRun, MissingConnectionFailsNamingItBeforeAnyFlasherIsBuilt) {
  // The first file could run, yet the run must build nothing: the whole plan is made before the
  // first flasher, so a bad second entry leaves the device untouched.
  const UpdateOutcome outcome = run(simulated_device({file_entry("uart-cli"), file_entry("dante-telnet-flash")}), quick);
  EXPECT_EQ(outcome.result, RunResult::failed);
  EXPECT_EQ(outcome.error, "No device connection found for dante-telnet-flash");
  EXPECT_FALSE(outcome.failed_on_device);
  EXPECT_TRUE(built.empty());
  EXPECT_TRUE(shown.empty());
}

TEST_F(UpdateRun, FactoryErrorFailsTheRun) {
  const UpdateOutcome outcome = run(simulated_device({file_entry("uart-cli")}), [](const json&, const json&) -> std::unique_ptr<IFlasher> {
    throw IFlasher::Error("No flasher is known for method \"dummy\"");
  });
  EXPECT_EQ(outcome.result, RunResult::failed);
  EXPECT_EQ(outcome.error, "No flasher is known for method \"dummy\"");
}

TEST_F(UpdateRun, CancelInACancellablePhaseStopsTheFileAndRunsNoFurtherOne) {
  const UpdateOutcome outcome = run(simulated_device({file_entry("uart-cli"), file_entry("uart-cli")}), [this](const json&, const json&) {
    return std::make_unique<CancellingFlasher>(cancel, State::Downloading);
  });
  EXPECT_EQ(outcome.result, RunResult::cancelled);
  // The cancelled file counts in `files_run`, so the gap between 2 planned and 1 run is the file
  // that was not started.
  EXPECT_EQ(outcome.files_planned, 2u);
  EXPECT_EQ(outcome.files_run, 1u);
  EXPECT_EQ(built.size(), 1u);
  for (const RunDisplay& display : shown) {
    EXPECT_FALSE(display.state_line.starts_with("Programming...")) << "the file stopped while downloading";
  }
}

TEST_F(UpdateRun, CancelWhileProgrammingFinishesTheFileButRunsNoFurtherOne) {
  const UpdateOutcome outcome = run(simulated_device({file_entry("uart-cli"), file_entry("uart-cli")}), [this](const json&, const json&) {
    return std::make_unique<CancellingFlasher>(cancel, State::Programming);
  });
  // The request arrives too late for the phase under way, so the result is that of the finished
  // file. That the second file was left out shows only in the counts.
  EXPECT_EQ(outcome.result, RunResult::succeeded) << "the file that ran finished";
  EXPECT_EQ(outcome.files_run, 1u);
  EXPECT_EQ(built.size(), 1u);
}

}  // namespace
