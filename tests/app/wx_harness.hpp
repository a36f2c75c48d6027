#pragma once
// In-process wizard tests: the framework runs once per test process on a private Xvfb display,
// every test gets an App of its own with its wizard, and message boxes are answered by a recorder
// instead of a user.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <wx/eventfilter.h>
#include <wx/modalhook.h>
#include <wx/toplevel.h>

#include "app/app.hpp"

namespace test_support {
class Xvfb;
}

namespace app_test {

// The private display the framework runs on.
const test_support::Xvfb& display();
// Saves a window of this process, found by its title, as KORVEX_SCREENSHOT_DIR/<name>.png after
// letting it draw itself.
void save_screenshot(wxTopLevelWindow* window, const std::string& name);

// What keeps a user from seeing the page the wizard shows, one line per fault: the page or one of
// its shown controls not drawn by the toolkit (its own view, not the framework's flag), with an
// empty rectangle, or reaching outside the page; the page outside the page area, the page area
// outside the window, or the window (with its buttons and a title bar) beyond the screen. Empty
// when all is well.
// Static texts without a label show nothing and are left out, and so is the content of a closed
// collapsible pane.
std::vector<std::string> page_layout_problems(wxWizard* wizard);
// Lets the toolkit lay out and draw what is pending (a few frames).
void settle();

// The document start-up would load without network: the built-in one without its include.
nlohmann::json offline_document();
// A catalogue page of type "html" with this id and text.
nlohmann::json html_entry(const std::string& id, const nlohmann::json& text);

// A message box shown while the recorder was registered.
struct ShownBox {
  std::string caption;
  std::string message;
  long style = 0;
  wxWindow* parent = nullptr;
  std::string ok_label;
  // The text behind the box's "Details" expander, "" without one.
  std::string details;
};

// A single-choice dialog shown while the recorder was registered.
struct ShownChoice {
  std::string caption;
  std::string message;
  std::vector<std::string> items;
  wxWindow* parent = nullptr;
};

// Answers modal dialogs instead of a user: message boxes with OK (or `answer`), single-choice
// dialogs with their first item (or `choose`); any other dialog is shown for real after `on_dialog`
// has seen it, so that the test can queue what the user does in it.
class BoxRecorder : public wxModalDialogHook {
 public:
  BoxRecorder() { Register(); }
  std::vector<ShownBox> boxes;
  // Called while a box is up, before it is answered.
  std::function<void(const ShownBox&)> on_box;
  // The button that answers a box (wxID_OK, wxID_YES, wxID_NO...); when unset OK, except for a box
  // whose OK reads "Retry" ("No device found"), which is cancelled so that a search cannot loop.
  std::function<int(const ShownBox&)> answer;
  std::vector<ShownChoice> choices;
  // The item to pick; nullopt cancels the dialog.
  std::function<std::optional<std::string>(const ShownChoice&)> choose;
  std::function<void(wxDialog*)> on_dialog;

 protected:
  int Enter(wxDialog* dialog) override;
  void Exit(wxDialog*) override {}
};

// Presses a button of the wizard as a user would (the event comes from the button itself).
void press(wxWizard* wizard, int button_id);
// Presses a button as a user would.
void click(wxWindow* button);

// Every window below the given one, depth first, and those of them with a window name.
std::vector<wxWindow*> descendants(wxWindow* window);
std::vector<wxWindow*> named(wxWindow* window, const std::string& name);
// The window's label as UTF-8.
std::string label(const wxWindow* window);

// The texts a progress dialog showed while the watcher lived, each change once, in order.
class ProgressWatcher : public wxEventFilter {
 public:
  ProgressWatcher();
  ~ProgressWatcher() override;
  ProgressWatcher(const ProgressWatcher&) = delete;
  ProgressWatcher& operator=(const ProgressWatcher&) = delete;
  int FilterEvent(wxEvent& event) override;

  std::vector<std::string> titles;
  std::vector<std::string> messages;
};

// Presses Cancel on a progress dialog once it shows the given message, as a user would.
class ProgressCanceller : public wxEventFilter {
 public:
  explicit ProgressCanceller(std::string message);
  ~ProgressCanceller() override;
  ProgressCanceller(const ProgressCanceller&) = delete;
  ProgressCanceller& operator=(const ProgressCanceller&) = delete;
  int FilterEvent(wxEvent& event) override;

  bool pressed = false;

 private:
  std::string m_message;
};

class WizardTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // The App's document is replaced (no includes are resolved) and its wizard created.
  // depth: how deep its includes are resolved now.
  void make_app(const nlohmann::json& document, int depth = 0);

  std::unique_ptr<App> app;
  wxWizard* wizard = nullptr;
};

}  // namespace app_test
