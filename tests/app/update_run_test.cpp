// The update run on the programming page: the state line, the gauge across files, the outcomes,
// the wizard's Cancel while a flasher runs, the versions read back after the run and the run's log.
// The simulating flasher takes 20 ms a step here (a file runs 1.8 s), so that the page is seen in
// every phase and Cancel is pressed in a known one. The board that answers the read-back sits at
// USB key 1-2.3; the read-back waits 0.6 s for it instead of a minute.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/gauge.h>
#include <wx/stattext.h>
#include <wx/timer.h>
#include <wx/wizard.h>

#include "app/log_box.hpp"
#include "app/programming_page.hpp"
#include "config/download.hpp"
#include "history/history_store.hpp"
#include "logging/run_log.hpp"
#include "sim/sim.hpp"
#include "tests/app/wx_harness.hpp"
#include "tests/support/test_catalogue.hpp"

namespace app_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The read-back's bound in these tests, asking every 100 ms with 200 ms for an answer.
const ReadBackTiming quick_readback{600ms, 100ms, 200};

std::atomic<int> run_folder_counter{0};

// The board's command-line interface at USB key 1-2.3, answering with the identity (silent for
// null).
void plug_cli_board(const json& identity) {
  sim::load_scenario(test_support::board_cli_scenario(identity.is_null() ? json{{"silent", true}}
                                                                         : json{{"identity", identity}}));
}

// The board's command-line connection, which the read-back asks.
json board_connection() {
  return {{"id", "uart-cli"},
          {"type", "uart"},
          {"params", {{"vid", "0x0403"}, {"pid", "0x6010"}, {"interface", "1"}, {"location", "1-2.3"}}}};
}

json file_entry(const std::string& connection) {
  // The digest is that of no bytes, which /dev/null gives.
  return {{"file", "file:///dev/null"}, {"md5", "d41d8cd98f00b204e9800998ecf8427e"}, {"method", "simulated"}, {"step_ms", 20},
          {"connection", connection}, {"update", true}, {"local_path", "/dev/null"}};
}

// A device whose files all go through the simulating flasher.
json dummy_device(const std::vector<json>& files) {
  return {{"model", "DX-200"},
          {"connections", json::array({board_connection()})},
          {"install", {{"version", "1.3.0"}, {"components", {{"main", files}}}}}};
}

// Every second of the run, what the programming page showed, sampled by a timer.
struct Samples {
  std::vector<int> gauge;
  std::vector<std::string> lines;
};

class UpdateRun : public WizardTest {
 protected:
  // The history goes to a folder of the test's own; the board reports only its model.
  void SetUp() override {
    WizardTest::SetUp();
    folder = std::filesystem::temp_directory_path() /
             ("korvex-update-run-" + std::to_string(::getpid()) + "-" + std::to_string(run_folder_counter++));
    std::filesystem::create_directories(folder);
    const char* data_home = std::getenv("XDG_DATA_HOME");
    saved_data_home = data_home == nullptr ? std::nullopt : std::optional<std::string>(data_home);
    setenv("XDG_DATA_HOME", folder.c_str(), 1);
    plug_cli_board({{"model", "DX-200"}});
  }
  void TearDown() override {
    WizardTest::TearDown();
    if (saved_data_home) {
      setenv("XDG_DATA_HOME", saved_data_home->c_str(), 1);
    } else {
      unsetenv("XDG_DATA_HOME");
    }
    std::filesystem::remove_all(folder);
  }

  // A null device leaves the session's record as it is.
  void start(const json& device, const json& document = offline_document()) {
    make_app(document);
    app->set_readback_timing(quick_readback);
    app->build_pages(app->config().document()["pages"]);
    programming = app->find_page("programming");
    ASSERT_NE(programming, nullptr);
    for (wxWindow* child : programming->GetChildren()) {
      if (auto* gauge_child = dynamic_cast<wxGauge*>(child)) gauge = gauge_child;
    }
    state_text = dynamic_cast<wxStaticText*>(named(programming, "stateLine").at(0));
    ASSERT_NE(gauge, nullptr);
    if (!device.is_null()) app->device() = device;
    wizard->Show();
  }

  // Runs the update while a timer samples the page every 20 ms; `on_sample` sees each state line
  // sampled.
  Samples run(const std::function<void(const std::string&)>& on_sample = {}) {
    Samples samples;
    wxTimer sampler;
    sampler.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
      samples.gauge.push_back(gauge->GetValue());
      samples.lines.push_back(state_text->GetLabel().utf8_string());
      if (on_sample) on_sample(samples.lines.back());
    });
    sampler.Start(20);
    wxCommandEvent start_event(EVT_START_UPDATE, 0);
    app->on_run_update(start_event);
    sampler.Stop();
    return samples;
  }

  bool button_enabled(int id) const { return wizard->FindWindow(id)->IsEnabled(); }
  ProgrammingPage& page() const { return *dynamic_cast<ProgrammingPage*>(programming); }
  bool state_is_bold() const { return state_text->GetFont().GetNumericWeight() == wxFONTWEIGHT_BOLD; }

  // The history's rows of the run, newest first.
  std::vector<HistoryEntry> history_rows() const { return HistoryStore(*default_history_file()).newest(); }

  wxWizardPageSimple* programming = nullptr;
  wxGauge* gauge = nullptr;
  wxStaticText* state_text = nullptr;
  std::filesystem::path folder;
  std::optional<std::string> saved_data_home;
};

TEST_F(UpdateRun, TwoFilesMoveTheGaugeThroughBothHalvesAndSucceed) {
  start(dummy_device({file_entry("uart-cli"), file_entry("uart-cli")}));
  BoxRecorder boxes;
  const Samples samples = run();

  EXPECT_TRUE(boxes.boxes.empty());
  EXPECT_EQ(state_text->GetLabel().utf8_string(), "Update successful.");
  EXPECT_EQ(page().installed_lines(), (std::vector<std::string>{"main: not reported by the device"}));
  EXPECT_TRUE(state_is_bold());
  EXPECT_EQ(gauge->GetValue(), 1000);
  EXPECT_TRUE(button_enabled(wxID_BACKWARD));
  EXPECT_TRUE(button_enabled(wxID_FORWARD));

  // First file within 0..500, then the second file within 500..1000; the gauge never goes back.
  for (std::size_t i = 1; i < samples.gauge.size(); ++i) {
    EXPECT_GE(samples.gauge[i], samples.gauge[i - 1]) << "sample " << i << ": " << samples.lines[i];
  }
  std::size_t at = 0;
  while (at < samples.gauge.size() && samples.gauge[at] <= 500) ++at;
  ASSERT_LT(at, samples.gauge.size());
  EXPECT_GT(at, 10u) << "the first file's run was not followed";
  bool second_half_seen = false;
  for (std::size_t i = at; i < samples.gauge.size(); ++i) {
    if (samples.gauge[i] > 500 && samples.gauge[i] < 1000) second_half_seen = true;
  }
  EXPECT_TRUE(second_half_seen);
  for (const char* phase : {"Downloading...", "Checking...", "Programming..."}) {
    bool seen = false;
    for (const auto& line : samples.lines) {
      if (line.rfind(phase, 0) == 0 && line.size() == 15 + 8 + 1 + 8 + 6 && line.ends_with("      30 bytes")) seen = true;
    }
    EXPECT_TRUE(seen) << phase;
  }
}

// A page list without a versions page: the files are those the page would have offered, the
// newest version's, every one of them.
TEST_F(UpdateRun, WithoutAVersionsPageTheNewestVersionsFilesAreWritten) {
  json document = offline_document();
  json& pages = document["pages"];
  pages.erase(std::remove_if(pages.begin(), pages.end(), [](const json& page) { return page.value("id", "") == "versions"; }),
              pages.end());
  json connection = board_connection();
  connection["checked"] = true;
  json newer = file_entry("uart-cli");
  newer["description"] = "Controller";
  newer["version"] = "1.3.0";
  json older = newer;
  older["file"] = "file:///absent/old.bin";
  older["version"] = "1.2.0";
  document["devices"] = {{"DX-200",
                          {{"connections", json::array({connection})},
                           {"firmware",
                            {{"1.3.0", {{"components", {{"main", {newer, newer}}}}}},
                             {"1.2.0", {{"components", {{"main", {older}}}}}}}}}}};
  start(nullptr, document);
  ASSERT_EQ(app->find_page("versions"), nullptr);
  ASSERT_TRUE(app->session().connect({{"model", "DX-200"}}).connected());
  app->session().accept_detected();
  BoxRecorder boxes;
  run();

  for (const ShownBox& box : boxes.boxes) ADD_FAILURE() << box.message;
  EXPECT_EQ(state_text->GetLabel().utf8_string(), "Update successful.");
  std::vector<std::string> written;
  for (const json& file : app->device()["install"]["components"]["main"]) written.push_back(file.value("local_path", ""));
  EXPECT_EQ(written, (std::vector<std::string>{"///dev/null", "///dev/null"})) << "both ticked and verified";
}

TEST_F(UpdateRun, MissingConnectionFailsNamingIt) {
  start(dummy_device({file_entry("dante-telnet-flash")}));
  BoxRecorder boxes;
  run();
  EXPECT_EQ(state_text->GetLabel().utf8_string(), "Update failed.");
  EXPECT_TRUE(state_is_bold());
  EXPECT_FALSE(gauge->IsShown());
  ASSERT_EQ(boxes.boxes.size(), 1u);
  EXPECT_EQ(boxes.boxes[0].caption, "Error");
  // Plain words on the page and in the box; the technical text behind the box's Details.
  const std::string message =
      "The update did not finish.\n\nGo back to try again, or press Finish to close the updater.";
  EXPECT_EQ(boxes.boxes[0].message, message);
  EXPECT_EQ(boxes.boxes[0].details, "No device connection found for dante-telnet-flash");
  EXPECT_EQ(page().notice(), message);
  EXPECT_TRUE(button_enabled(wxID_BACKWARD));
  EXPECT_TRUE(button_enabled(wxID_FORWARD));
}

// A second file whose STM32 bootloader is not on the bus: the page names the file, says that the
// update failed and what to do, and the error reaches standard error.
struct FailureCase {
  std::string name;
  json recovery_hint;  // the model's in the catalogue; null for none
  std::string advice;
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class FailureOnTheDevice : public UpdateRun, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureOnTheDevice, NamesTheFileTheFailureAndWhatToDoNext) {
  const FailureCase& c = GetParam();
  sim::load_scenario({{"timing", false}, {"chips", json::array()}});
  json first = file_entry("uart-cli");
  first["step_ms"] = 1;
  first["description"] = "FPGA image";
  first["version"] = "1.3.0";
  // An image the flasher accepts, so that it fails on the missing chip.
  const std::filesystem::path image = std::filesystem::path(KORVEX_SCREENSHOT_DIR).parent_path() / "stm32-image.bin";
  std::ofstream(image, std::ios::binary) << std::string(256, '\x5a');
  json second = file_entry("uart-stm32");
  second["method"] = "stm32flasher";
  second["file"] = "file://" + image.string();
  second["local_path"] = image.string();
  second["md5"] = md5_of_file(image.string());
  second["description"] = "Controller";
  second["version"] = "1.3.0";
  json device = dummy_device({first, second});
  device["connections"].push_back({{"id", "uart-stm32"},
                                   {"type", "ftdi"},
                                   {"params", {{"vid", "0x0403"}, {"pid", "0x6010"}, {"interface", 2}, {"location", "9-9"}}}});
  json document = offline_document();
  if (!c.recovery_hint.is_null()) document["devices"] = {{"DX-200", {{"recovery_hint", c.recovery_hint}}}};
  start(device, document);
  page().show_failure("an earlier run");
  BoxRecorder boxes;
  std::vector<std::string> file_lines;
  wxTimer sampler;
  sampler.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    if (file_lines.empty() || file_lines.back() != page().file_line()) file_lines.push_back(page().file_line());
  });
  sampler.Start(5);
  testing::internal::CaptureStderr();
  run();
  const std::string errors = testing::internal::GetCapturedStderr();
  sampler.Stop();

  EXPECT_NE(std::find(file_lines.begin(), file_lines.end(), "File 2 of 2: Controller 1.3.0"), file_lines.end());
  EXPECT_EQ(page().file_line(), "File 2 of 2: Controller 1.3.0");
  EXPECT_EQ(state_text->GetLabel().utf8_string(), "Update failed.");
  EXPECT_EQ(page().heading(), "The update failed");
  ASSERT_EQ(boxes.boxes.size(), 1u);
  const std::string error = boxes.boxes[0].details;
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(boxes.boxes[0].message, "The update did not finish: File 2 of 2: Controller 1.3.0.\n\n" + c.advice);
  EXPECT_EQ(page().notice(), boxes.boxes[0].message);
  EXPECT_NE(errors.find("Update failed: " + error + "\n"), std::string::npos) << errors;

  // A new run starts under the page's own heading again.
  page().start_run();
  EXPECT_NE(page().heading(), "The update failed");
  EXPECT_EQ(page().notice(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Advice, FailureOnTheDevice,
    ::testing::Values(FailureCase{"PowerCycleAndSearchAgain", nullptr,
                                  "If the device no longer answers, switch it off and on again, then go back to the "
                                  "first page and search for it again."},
                      FailureCase{"TheModelsOwnHint", "Hold SETUP while switching the DX-200 on.",
                                  "Hold SETUP while switching the DX-200 on."}),
    [](const auto& info) { return info.param.name; });

struct CancelCase {
  std::string name;
  std::string phase;   // the user presses Cancel once the state line shows this phase
  int answer;          // the answer to the confirmation
  bool closes;         // the wizard closes after the run
  bool finishes_file;  // the cancelled file still runs through its later phases
};

void PrintTo(const CancelCase& c, std::ostream* out) { *out << c.name; }

class CancelDuringRun : public UpdateRun, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(CancelDuringRun, AsksThenStopsTheFlasherAndClosesOnlyAfterIt) {
  const auto& c = GetParam();
  start(dummy_device({file_entry("uart-cli"), file_entry("uart-cli")}));
  BoxRecorder boxes;
  boxes.answer = [&](const ShownBox& box) { return box.caption == "Cancel update" ? c.answer : wxID_OK; };
  bool pressed = false;
  const Samples samples = run([&](const std::string& line) {
    if (pressed || !line.starts_with(c.phase)) return;
    pressed = true;
    press(wizard, wxID_CANCEL);
  });

  ASSERT_GE(boxes.boxes.size(), 1u);
  EXPECT_EQ(boxes.boxes[0].caption, "Cancel update");
  EXPECT_EQ(wizard->IsShown(), !c.closes);
  if (c.closes) {
    EXPECT_TRUE(page().notice().starts_with("Stopping the update: waiting for the device")) << page().notice();
    EXPECT_EQ(boxes.boxes.size(), 1u);
    // Only the first file ran: the page entered the downloading phase once, and the file got as
    // far as the phase the cancel came in (a flasher past its cancellable phases finishes).
    int runs = 0;
    bool later_phase_seen = false;
    for (std::size_t i = 0; i < samples.lines.size(); ++i) {
      const bool downloading = samples.lines[i].starts_with("Downloading...");
      if (downloading && (i == 0 || !samples.lines[i - 1].starts_with("Downloading..."))) ++runs;
      if (samples.lines[i].starts_with("Checking...") || samples.lines[i].starts_with("Programming...")) {
        later_phase_seen = true;
      }
    }
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(later_phase_seen, c.finishes_file);
  } else {
    EXPECT_EQ(state_text->GetLabel().utf8_string(), "Update successful.");
    EXPECT_EQ(page().notice(), "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, CancelDuringRun,
    ::testing::Values(CancelCase{"ConfirmedWhileDownloading", "Downloading...", wxID_YES, true, false},
                      CancelCase{"ConfirmedWhileProgrammingFinishesTheFile", "Programming...", wxID_YES, true, true},
                      CancelCase{"DeclinedRunGoesOn", "Downloading...", wxID_NO, false, true}),
    [](const auto& info) { return info.param.name; });


// A board at 1-2.3 that ran FPGA 1.2.0 and is updated to 1.3.0.
json fpga_device() {
  json file = file_entry("uart-cli");
  file["step_ms"] = 1;
  file["version"] = "1.3.0";
  return {{"model", "KX-1"},
          {"fpga", {{"fw", "1.2.0"}, {"hw", "2"}}},
          {"connections", json::array({board_connection()})},
          {"install", {{"version", "1.3.0"}, {"components", {{"fpga", json::array({file})}}}}}};
}

json board_with_fpga(const std::string& version) { return {{"model", "KX-1"}, {"fpga", {{"hw", "2"}, {"fw", version}}}}; }

struct ReadBackCase {
  std::string name;
  json identity;  // what the board answers after the run; null: it stays silent
  std::string state_line;
  std::string installed_line;
  std::string notice_start;  // "" for no notice
  std::string history_outcome;
};

void PrintTo(const ReadBackCase& c, std::ostream* out) { *out << c.name; }

class ReadBackAfterRun : public UpdateRun, public ::testing::WithParamInterface<ReadBackCase> {};

TEST_P(ReadBackAfterRun, ShowsTheInstalledVersionOrWarns) {
  const ReadBackCase& c = GetParam();
  plug_cli_board(c.identity);
  start(fpga_device());
  BoxRecorder boxes;
  const ProgressWatcher progress;
  run();

  for (const ShownBox& box : boxes.boxes) ADD_FAILURE() << box.message;
  EXPECT_NE(std::find(progress.messages.begin(), progress.messages.end(), "Waiting for the device to come back..."),
            progress.messages.end());
  EXPECT_EQ(page().state_line(), c.state_line);
  EXPECT_TRUE(state_is_bold());
  EXPECT_EQ(page().installed_lines(), std::vector<std::string>{c.installed_line});
  if (c.notice_start.empty()) {
    EXPECT_EQ(page().notice(), "");
  } else {
    EXPECT_TRUE(page().notice().starts_with(c.notice_start)) << page().notice();
    EXPECT_NE(page().notice().find("search for it"), std::string::npos) << "says what to do: " << page().notice();
    EXPECT_EQ(page().heading(), "The device did not confirm the update");
  }
  EXPECT_TRUE(button_enabled(wxID_FORWARD));
  const std::vector<HistoryEntry> rows = history_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].component, "fpga");
  EXPECT_EQ(rows[0].outcome, c.history_outcome);
}

INSTANTIATE_TEST_SUITE_P(
    Board, ReadBackAfterRun,
    ::testing::Values(
        ReadBackCase{"ReportsTheNewVersion", board_with_fpga("1.3.0"), "Update successful.",
                     "fpga: Installed now: 1.3.0 (was 1.2.0)", "", "success"},
        ReadBackCase{"KeepsTheOldVersion", board_with_fpga("1.2.0"), "Update not confirmed.",
                     "fpga: Installed now: 1.2.0 (was 1.2.0)",
                     "The device reports another version than the one written (fpga reports 1.2.0 instead of 1.3.0)",
                     "not confirmed by read-back"},
        // The board answers but reports the component no more.
        ReadBackCase{"NoLongerReportsTheFpga", json{{"model", "KX-1"}}, "Update not confirmed.",
                     "fpga: no longer reported by the device (was 1.2.0)",
                     "The device no longer reports fpga after the update:",
                     "not confirmed by read-back"},
        ReadBackCase{"DoesNotAnswer", nullptr, "Update not confirmed.", "fpga: not reported by the device",
                     "The device did not answer within 0.6 s after the update", "not confirmed by read-back"}),
    [](const auto& info) { return info.param.name; });

// Cancel on the waiting dialog ends the wait long before its bound; the run is then not confirmed.
TEST_F(UpdateRun, CancelledReadBackWarnsThatTheUpdateIsNotConfirmed) {
  plug_cli_board(nullptr);
  start(fpga_device());
  app->set_readback_timing({60s, 100ms, 200});
  BoxRecorder boxes;
  const ProgressCanceller cancel("Waiting for the device to come back...");
  run();

  EXPECT_TRUE(cancel.pressed);
  EXPECT_EQ(page().state_line(), "Update not confirmed.");
  EXPECT_TRUE(page().notice().starts_with("The check of the installed version was cancelled")) << page().notice();
  EXPECT_EQ(history_rows().at(0).outcome, "not confirmed by read-back");
}

// The run's log as support gets it: the error box and the page name the file, which holds the
// error line and none of the device's passwords.
TEST_F(UpdateRun, FailedRunNamesItsLogWhichHoldsTheErrorAndNoPassword) {
  constexpr const char* password = "hunter2-secret";
  json device = dummy_device({file_entry("dante-telnet-flash")});
  device["connections"][0]["params"]["password"] = password;
  start(device);
  const std::filesystem::path log_file = folder / "run.log";
  {
    auto log = start_file_log(log_file);
    ASSERT_NE(log, nullptr);
    set_run_log_file(log_file);
    BoxRecorder boxes;
    run();
    set_run_log_file({});

    ASSERT_EQ(boxes.boxes.size(), 1u);
    const std::string log_line = "The log of this run, for support: " + log_file.string();
    EXPECT_EQ(boxes.boxes[0].message,
              "The update did not finish.\n\nGo back to try again, or press Finish to close the updater.\n\n" +
                  log_line);
    EXPECT_EQ(page().log_line(), log_line);
    EXPECT_TRUE(page().open_log_button()->IsShown());
  }
  std::ifstream in(log_file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Update failed: No device connection found for dante-telnet-flash\n"), std::string::npos) << text;
  EXPECT_EQ(text.find(password), std::string::npos) << text;
}

}  // namespace
}  // namespace app_test
