// The update run on the programming page: the state line, the gauge across files, the outcomes,
// and the wizard's Cancel while a flasher runs. The simulating flasher takes 20 ms a step here (a
// file runs 1.8 s), so that the page is seen in every phase and Cancel is pressed in a known one.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/gauge.h>
#include <wx/stattext.h>
#include <wx/timer.h>
#include <wx/wizard.h>

#include "app/programming_page.hpp"
#include "config/download.hpp"
#include "sim/sim.hpp"
#include "tests/app/wx_harness.hpp"

namespace app_test {
namespace {

using nlohmann::json;

json file_entry(const std::string& connection) {
  // The digest is that of no bytes, which /dev/null gives.
  return {{"file", "file:///dev/null"}, {"md5", "d41d8cd98f00b204e9800998ecf8427e"}, {"method", "simulated"}, {"step_ms", 20},
          {"connection", connection}, {"update", true}, {"local_path", "/dev/null"}};
}

// A device whose files all go through the simulating flasher.
json dummy_device(const std::vector<json>& files) {
  return {{"model", "DX-200"},
          {"connections", json::array({{{"id", "uart-cli"}, {"type", "uart"}, {"params", json::object()}}})},
          {"install", {{"version", "1.3.0"}, {"components", {{"main", files}}}}}};
}

// Every second of the run, what the programming page showed, sampled by a timer.
struct Samples {
  std::vector<int> gauge;
  std::vector<std::string> lines;
};

class UpdateRun : public WizardTest {
 protected:
  // A null device leaves the session's record as it is.
  void start(const json& device, const json& document = offline_document()) {
    make_app(document);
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

  wxWizardPageSimple* programming = nullptr;
  wxGauge* gauge = nullptr;
  wxStaticText* state_text = nullptr;
};

TEST_F(UpdateRun, TwoFilesMoveTheGaugeThroughBothHalvesAndSucceed) {
  start(dummy_device({file_entry("uart-cli"), file_entry("uart-cli")}));
  BoxRecorder boxes;
  const Samples samples = run();

  EXPECT_TRUE(boxes.boxes.empty());
  EXPECT_EQ(state_text->GetLabel().utf8_string(), "Update successful.");
  EXPECT_TRUE(state_is_bold());
  EXPECT_EQ(gauge->GetValue(), 1000);
  EXPECT_TRUE(button_enabled(wxID_BACKWARD));
  EXPECT_TRUE(button_enabled(wxID_FORWARD));

  // First file within 0..500, the jump to 1000 at its end, then the second file within 500..1000.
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
  json connection = {{"id", "uart-cli"}, {"type", "uart"}, {"params", json::object()}, {"checked", true}};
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
  EXPECT_EQ(boxes.boxes[0].message, "No device connection found for dante-telnet-flash");
  EXPECT_EQ(page().notice(), "No device connection found for dante-telnet-flash\n\n"
                             "Go back to try again, or press Finish to close the updater.");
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
  page().show_failure("an earlier run", "");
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
  const std::string error = boxes.boxes[0].message;
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(page().notice(), error + "\n\n" + c.advice);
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

}  // namespace
}  // namespace app_test
