// The update run on the programming page: the state line, the gauge across files, the outcomes,
// and the wizard's Cancel while a flasher runs. The simulating flasher takes 20 ms a step here (a
// file runs 1.8 s), so that the page is seen in every phase and Cancel is pressed in a known one.
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/gauge.h>
#include <wx/stattext.h>
#include <wx/timer.h>
#include <wx/wizard.h>

#include "tests/app/wx_harness.hpp"

namespace app_test {
namespace {

using nlohmann::json;

json file_entry(const std::string& connection) {
  return {{"file", "file:///dev/null"}, {"md5", ""}, {"method", "simulated"}, {"step_ms", 20},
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
  void start(const json& device) {
    make_app(offline_document());
    app->build_pages(app->config().document()["pages"]);
    programming = app->find_page("programming");
    ASSERT_NE(programming, nullptr);
    for (wxWindow* child : programming->GetChildren()) {
      if (auto* gauge_child = dynamic_cast<wxGauge*>(child)) gauge = gauge_child;
      if (auto* text = dynamic_cast<wxStaticText*>(child)) state_text = text;
    }
    ASSERT_NE(gauge, nullptr);
    app->device() = device;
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
  EXPECT_TRUE(button_enabled(wxID_BACKWARD));
  EXPECT_TRUE(button_enabled(wxID_FORWARD));
}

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
