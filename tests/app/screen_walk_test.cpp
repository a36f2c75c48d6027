// What the screen shows while the wizard is walked the way the program starts it: the first page
// alone at first, the other pages made once the window is up, the web documents loaded behind the
// first page. On every page shown (after Next, after Back, after a resize, after the run) each
// control of the page must be drawn inside the page area, and the window must fit the screen.
// Screenshots of each step are kept for a person to look at.
#include <chrono>
#include <functional>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/timer.h>
#include <wx/utils.h>
#include <wx/wizard.h>

#include "sim/sim.hpp"
#include "tests/app/search_wizard.hpp"

namespace app_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += "\n  " + line;
  return text;
}

// A catalogue whose KX-100 offers FPGA image 1.1.0, served beside it and written by the simulating
// flasher.
json served_catalogue(const std::filesystem::path& root) {
  std::ofstream(root / "fpga-1.1.0.bin") << "";
  const json file = {{"file", "$BASEURL/fpga-1.1.0.bin"}, {"md5", test_support::empty_md5}, {"version", "1.1.0"},
                     {"description", "FPGA image"}, {"method", "simulated"}, {"step_ms", 1},
                     {"connection", "uart-cli"}};
  return {{"devices",
           {{"KX-100", {{"connections", test_support::uart_connections()},
                        {"firmware", {{"1.1.0", {{"components", {{"fpga", json::array({file})}}}}}}}}}}}};
}

class ScreenWalk : public SearchWizard {
 protected:
  // The page shown must be drawn whole; the screenshot is kept under the name either way.
  void expect_page_drawn(const std::string& step) {
    settle();
    save_screenshot(wizard, "walk-" + step);
    const auto problems = page_layout_problems(wizard);
    EXPECT_TRUE(problems.empty()) << step << " (page \"" << current_page() << "\"):" << joined(problems);
  }

  // Runs the wizard: `before_run` inside its loop until it has pressed Next onto the programming
  // page, then the application's own events start and carry the run, and `after_run` runs once the run
  // has ended (Back enabled again) or a minute has passed; then the wizard is cancelled.
  void walk(const std::function<void()>& before_run, const std::function<void()>& after_run) {
    wxTimer poll;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    poll.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
      const bool ended = wizard->FindWindow(wxID_BACKWARD)->IsEnabled();
      if (!ended && std::chrono::steady_clock::now() < deadline) return;
      poll.Stop();
      EXPECT_TRUE(ended) << "the run did not end";
      after_run();
      if (wizard->IsModal()) press(wizard, wxID_CANCEL);
    });
    wizard->CallAfter([&] {
      settle();
      before_run();
      if (::testing::Test::HasFatalFailure() || current_page() != "programming") {
        press(wizard, wxID_CANCEL);
        return;
      }
      poll.Start(100);
    });
    wizard->RunWizard(first);
  }
};

TEST_F(ScreenWalk, EveryPageIsDrawnInsideThePageArea) {
  sim::load_scenario({{"timing", false}, {"chips", json::array({board_chip(4, board_identity("KX-100", "2", "1.0.0"))})}});
  start_as_program(served_catalogue(root));
  app->set_readback_timing({300ms, 100ms, 200});
  BoxRecorder boxes;
  walk([&] {
    expect_page_drawn("greeting");
    // Back from the first page would end the program.
    EXPECT_FALSE(wizard->FindWindow(wxID_BACKWARD)->IsEnabled());
    next();
    ASSERT_EQ(current_page(), "versions") << joined([&] {
      std::vector<std::string> texts;
      for (const ShownBox& box : boxes.boxes) texts.push_back(box.message);
      return texts;
    }());
    expect_page_drawn("versions");

    press(wizard, wxID_BACKWARD);
    expect_page_drawn("greeting-after-back");
    EXPECT_FALSE(wizard->FindWindow(wxID_BACKWARD)->IsEnabled());
    next();
    expect_page_drawn("versions-again");

    // The user makes the window larger, then smaller again.
    const wxSize size = wizard->GetSize();
    wizard->SetSize(size + wxSize(100, 40));
    expect_page_drawn("versions-larger");
    wizard->SetSize(size);
    expect_page_drawn("versions-restored");

    press(wizard, wxID_FORWARD);  // download, then the run
    ASSERT_EQ(current_page(), "programming");
  }, [&] { expect_page_drawn("programming-ended"); });
  for (const ShownBox& box : boxes.boxes) ADD_FAILURE() << "a box was shown: " << box.message;
}

}  // namespace
}  // namespace app_test
