// What the screen shows while the wizard is walked the way the program starts it: the first page
// alone at first, the other pages made once the window is up, the web documents loaded behind the
// first page. On every page shown (after Next, after Back, after a resize, after the run) each
// control of the page must be drawn inside the page area, and the window must fit the screen.
// Screenshots of each step are kept for a person to look at.
#include <dlfcn.h>

#include <chrono>
#include <functional>
#include <filesystem>
#include <fstream>
#include <optional>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/collpane.h>
#include <wx/listctrl.h>
#include <wx/timer.h>
#include <wx/utils.h>
#include <wx/wizard.h>

#include "history/history_store.hpp"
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

// A catalogue whose KX-100 offers FPGA images 0.9.0, 1.0.0 and 1.1.0, served beside it and written
// by the simulating flasher.
json served_catalogue(const std::filesystem::path& root) {
  json firmware = json::object();
  for (const std::string version : {"0.9.0", "1.0.0", "1.1.0"}) {
    std::ofstream(root / ("fpga-" + version + ".bin")) << "";
    const json file = {{"file", "$BASEURL/fpga-" + version + ".bin"}, {"md5", test_support::empty_md5},
                       {"version", version}, {"description", "FPGA image"}, {"method", "simulated"}, {"step_ms", 1},
                       {"connection", "uart-cli"}};
    firmware[version] = {{"components", {{"fpga", json::array({file})}}}};
  }
  return {{"devices", {{"KX-100", {{"connections", test_support::uart_connections()}, {"firmware", firmware}}}}}};
}

// Opens or closes the pane as a click on it does: through the toolkit's expander, whose change the
// framework answers (and would fit the window to, unless told not to).
void toggle_as_user(wxCollapsiblePane* pane, bool open) {
  using SetExpanded = void (*)(void*, int);
  static const auto set_expanded = reinterpret_cast<SetExpanded>(::dlsym(RTLD_DEFAULT, "gtk_expander_set_expanded"));
  ASSERT_NE(set_expanded, nullptr);
  set_expanded(pane->GetHandle(), open ? 1 : 0);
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

    // The version installed, then an older one, then the newest again.
    for (const std::string version : {"1.0.0", "0.9.0", "1.1.0"}) {
      boxes.choose = [version](const ShownChoice&) { return std::optional<std::string>(version); };
      click(button("Choose version..."));
      expect_page_drawn("versions-chose-" + version);
    }
    boxes.choose = {};

    // The size the user gave the window survives the details pane, opened and closed again.
    wizard->SetSize(size + wxSize(60, 30));
    settle();
    const wxSize users_size = wizard->GetSize();
    toggle_as_user(details_pane(), true);
    EXPECT_EQ(pane_label(), "Hide update details");
    expect_page_drawn("versions-details");
    const wxSize opened_size = wizard->GetSize();
    EXPECT_GE(opened_size.x, users_size.x);
    EXPECT_GE(opened_size.y, users_size.y);
    toggle_as_user(details_pane(), false);
    settle();
    EXPECT_EQ(pane_label(), "Show update details (1 file)");
    EXPECT_EQ(wizard->GetSize(), opened_size);
    wizard->SetSize(size);
    settle();

    press(wizard, wxID_FORWARD);  // download, then the run
    ASSERT_EQ(current_page(), "programming");
  }, [&] { expect_page_drawn("programming-ended"); });
  for (const ShownBox& box : boxes.boxes) ADD_FAILURE() << "a box was shown: " << box.message;
}

// The firmware list cannot be loaded at first (the server answers 404): the versions page says so
// with "Try again", drawn whole; once the list is served, Try again shows the firmware as a first
// load would have, without a new search by the user.
TEST_F(ScreenWalk, TryAgainAfterAFailedFirmwareListIsDrawnAndShowsTheFirmware) {
  sim::load_scenario({{"timing", false}, {"chips", json::array({board_chip(4, board_identity("KX-100", "2", "1.0.0"))})}});
  const json served = served_catalogue(root);
  start_as_program(served);
  std::filesystem::rename(root / "updater.json", root / "later.json");
  BoxRecorder boxes;
  testing::internal::CaptureStderr();
  run([&] {
    next();
    ASSERT_EQ(current_page(), "versions");
    EXPECT_NE(status_label().find("The firmware list could not be loaded from 127.0.0.1"), std::string::npos)
        << status_label();
    EXPECT_FALSE(next_enabled());
    expect_page_drawn("versions-catalogue-failed");

    // The catalogue's server is on this namespace's loopback: the network search of the retry
    // finds no interface here, which leaves the board the first search found.
    std::filesystem::rename(root / "later.json", root / "updater.json");
    click(button("Try again"));
    EXPECT_EQ(model_label(), "KX-100");
    EXPECT_EQ(new_version_label(), "1.1.0 (latest)");
    EXPECT_TRUE(next_enabled());
    expect_page_drawn("versions-after-try-again");
  });
  testing::internal::GetCapturedStderr();
  for (const ShownBox& box : boxes.boxes) ADD_FAILURE() << "a box was shown: " << box.message;
}

// The history's rows that did not end well carry the drawn cross (no font can lose it), the others
// none; the dialog is drawn inside the screen.
TEST_F(ScreenWalk, HistoryDialogMarksFailedRowsWithTheDrawnCross) {
  const std::filesystem::path data = root / "data";
  const char* saved = std::getenv("XDG_DATA_HOME");
  const std::optional<std::string> saved_data = saved == nullptr ? std::nullopt : std::optional<std::string>(saved);
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  {
    HistoryStore store(*default_history_file());
    HistoryEntry row{0, history_time_now(), history_program::updater, "KX-100", "1-4", "fpga", "1.0.0", "1.1.0",
                     "fpga-1.1.0.bin", test_support::empty_md5, "", history_outcome::success, "", 1200};
    store.add(row);
    row.outcome = history_outcome::failed;
    row.error = "Programming: the device stopped answering";
    store.add(row);
  }
  make_app(offline_document());
  first = app->open_wizard();
  std::vector<int> images;
  BoxRecorder dialogs;
  dialogs.on_dialog = [&](wxDialog* dialog) {
    dialog->CallAfter([&, dialog] {
      settle();
      auto* list = dynamic_cast<wxListCtrl*>(named(dialog, "history-list").at(0));
      for (long row = 0; row < list->GetItemCount(); ++row) {
        wxListItem item;
        item.SetId(row);
        item.SetMask(wxLIST_MASK_IMAGE);
        list->GetItem(item);
        images.push_back(item.GetImage());
      }
      EXPECT_TRUE(wxRect(wxPoint(0, 0), wxGetDisplaySize()).Contains(dialog->GetScreenRect()));
      save_screenshot(dialog, "history-dialog");
      dialog->EndModal(wxID_CLOSE);
    });
  };
  wizard->CallAfter([&] {
    settle();
    for (wxWindow* window : descendants(app->pages().at("greeting"))) {
      if (label(window) == "Update history...") click(window);
    }
    press(wizard, wxID_CANCEL);
  });
  wizard->RunWizard(first);
  if (saved_data) {
    setenv("XDG_DATA_HOME", saved_data->c_str(), 1);
  } else {
    unsetenv("XDG_DATA_HOME");
  }
  // Newest first: the failed row, then the one that succeeded.
  EXPECT_EQ(images, (std::vector<int>{1, 0}));
}

}  // namespace
}  // namespace app_test
