#include "tests/app/wx_harness.hpp"

#include <algorithm>
#include <utility>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <dlfcn.h>
#include <unistd.h>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/choicdlg.h>
#include <wx/collpane.h>
#include <wx/listbox.h>
#include <wx/progdlg.h>
#include <wx/stattext.h>
#include <wx/utils.h>
#include <wx/display.h>
#include <wx/init.h>
#include <wx/msgdlg.h>
#include <wx/richmsgdlg.h>
#include <wx/wizard.h>

#include "config/builtin_config.hpp"
#include "tests/support/xvfb.hpp"

namespace app_test {
namespace {

// Starts the display and the framework on first use; both end with the test process.
class Framework : public ::testing::Environment {
 public:
  static void ensure() {
    static bool started = false;
    if (started) return;
    started = true;
    s_display = std::make_unique<test_support::Xvfb>();
    setenv("DISPLAY", s_display->display().c_str(), 1);
    wxApp::SetInstance(new wxApp);
    static int argc = 1;
    static char name[] = "korvex_app_tests";
    static char* argv[] = {name, nullptr};
    ASSERT_TRUE(wxEntryStart(argc, argv)) << "the framework did not start on " << s_display->display();
    s_running = true;
  }

  static const test_support::Xvfb& display() { return *s_display; }

  void TearDown() override {
    if (s_running) wxEntryCleanup();
    s_running = false;
    s_display.reset();
  }

 private:
  static inline std::unique_ptr<test_support::Xvfb> s_display;
  static inline bool s_running = false;
};

[[maybe_unused]] const auto* const framework_environment = ::testing::AddGlobalTestEnvironment(new Framework);

}  // namespace

const test_support::Xvfb& display() { return Framework::display(); }

void settle() {
  // The toolkit lays out and draws on its frame clock: give it a few frames.
  for (int pass = 0; pass < 10; ++pass) {
    wxMilliSleep(30);
    wxTheApp->Yield(true);
  }
}

void save_screenshot(wxTopLevelWindow* window, const std::string& name) {
  window->Refresh();
  window->Update();
  settle();
  const std::string title = "^" + window->GetTitle().utf8_string() + "$";
  const auto windows = display().wait_for_windows(static_cast<int>(::getpid()), title, std::chrono::seconds(5));
  ASSERT_FALSE(windows.empty()) << "no window titled " << title;
  display().screenshot(std::filesystem::path(KORVEX_SCREENSHOT_DIR) / (name + ".png"), windows.back());
}

namespace {

// The toolkit's own answer whether a widget is drawn: shown, and every parent up to the window
// mapped. The framework's IsShownOnScreen reads its own flags, which can say shown for a page
// the toolkit never showed.
bool drawn_by_toolkit(const wxWindow* window) {
  using IsDrawable = int (*)(void*);
  static const auto is_drawable = reinterpret_cast<IsDrawable>(::dlsym(RTLD_DEFAULT, "gtk_widget_is_drawable"));
  return is_drawable == nullptr || is_drawable(window->GetHandle()) != 0;
}

std::string describe(const wxWindow* window) {
  std::string text = window->GetClassInfo()->GetClassName() ? wxString(window->GetClassInfo()->GetClassName()).utf8_string()
                                                           : std::string("window");
  const std::string name = window->GetName().utf8_string();
  const std::string shown = window->GetLabel().utf8_string();
  if (!name.empty()) text += " \"" + name + "\"";
  if (!shown.empty()) text += " labelled \"" + shown.substr(0, 40) + "\"";
  return text;
}

std::string rect_text(const wxRect& rect) {
  return std::to_string(rect.width) + "x" + std::to_string(rect.height) + "+" + std::to_string(rect.x) + "+" +
         std::to_string(rect.y);
}

// Shown by its own flag and by every parent's up to (not including) the page, and not inside a
// closed collapsible pane (whose content the user opens the pane to see).
bool shown_within(const wxWindow* window, const wxWindow* page) {
  for (const wxWindow* w = window; w != nullptr && w != page; w = w->GetParent()) {
    if (!w->IsShown()) return false;
    const auto* pane = dynamic_cast<const wxCollapsiblePane*>(w->GetParent());
    if (pane != nullptr && pane->IsCollapsed()) return false;
  }
  return true;
}

// The text with the lines a box broke joined again: a single line end becomes the space it
// replaced, an empty line stays.
std::string unwrapped(const std::string& text) {
  std::string joined;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool lone_break = text[i] == '\n' && (i == 0 || text[i - 1] != '\n') &&
                            (i + 1 == text.size() || text[i + 1] != '\n');
    joined += lone_break ? ' ' : text[i];
  }
  return joined;
}

}  // namespace

std::vector<std::string> page_layout_problems(wxWizard* wizard) {
  std::vector<std::string> problems;
  wxWizardPage* page = wizard->GetCurrentPage();
  if (page == nullptr) return {"the wizard shows no page"};
  // The display has no window manager: a title bar of up to this height comes on top of the window.
  constexpr int title_bar = 40;
  const wxRect screen(wxPoint(0, 0), wxGetDisplaySize());
  const wxRect window = wizard->GetScreenRect();
  if (!screen.Contains(window) || window.height + title_bar > screen.height) {
    problems.push_back("the window " + rect_text(window) + " with a title bar does not fit the screen " +
                       rect_text(screen));
  }
  const wxRect client(wizard->ClientToScreen(wxPoint(0, 0)), wizard->GetClientSize());
  wxSizer* area_sizer = wizard->GetPageAreaSizer();
  const wxRect area(wizard->ClientToScreen(area_sizer->GetPosition()), area_sizer->GetSize());
  if (area.IsEmpty() || !client.Contains(area)) {
    problems.push_back("the page area " + rect_text(area) + " is empty or outside the window " + rect_text(client));
  }
  const wxRect page_rect = page->GetScreenRect();
  if (page_rect.IsEmpty() || !area.Contains(page_rect)) {
    problems.push_back("the page " + rect_text(page_rect) + " is empty or outside the page area " + rect_text(area));
  }
  if (!page->IsShown() || !drawn_by_toolkit(page)) problems.push_back("the page is not drawn");
  for (const wxWindow* control : descendants(page)) {
    if (!shown_within(control, page)) continue;
    if (const auto* text = dynamic_cast<const wxStaticText*>(control); text != nullptr && text->GetLabel().empty()) {
      continue;
    }
    const wxRect rect = control->GetScreenRect();
    if (rect.IsEmpty()) {
      problems.push_back(describe(control) + " has an empty rectangle " + rect_text(rect));
    } else if (!page_rect.Contains(rect)) {
      problems.push_back(describe(control) + " at " + rect_text(rect) + " reaches outside the page " +
                         rect_text(page_rect));
    }
    if (!drawn_by_toolkit(control)) problems.push_back(describe(control) + " is not drawn");
  }
  return problems;
}

nlohmann::json offline_document() {
  auto document = nlohmann::json::parse(builtin_config_text(), nullptr, true, true);
  document.erase("#include");
  return document;
}

nlohmann::json html_entry(const std::string& id, const nlohmann::json& text) {
  return {{"id", id}, {"type", "html"}, {"title", "Title of " + id}, {"text", text}};
}

int BoxRecorder::Enter(wxDialog* dialog) {
  if (auto* choice = dynamic_cast<wxSingleChoiceDialog*>(dialog)) {
    ShownChoice shown{choice->GetTitle().utf8_string(), {}, {}, choice->GetParent()};
    for (wxWindow* window : descendants(choice)) {
      if (auto* list = dynamic_cast<wxListBox*>(window)) {
        for (const wxString& item : list->GetStrings()) shown.items.push_back(item.utf8_string());
      } else if (auto* text = dynamic_cast<wxStaticText*>(window)) {
        shown.message += text->GetLabel().utf8_string();
      }
    }
    choices.push_back(shown);
    const std::optional<std::string> pick =
        choose ? choose(shown) : (shown.items.empty() ? std::optional<std::string>() : shown.items.front());
    if (!pick) return wxID_CANCEL;
    const auto found = std::find(shown.items.begin(), shown.items.end(), *pick);
    EXPECT_NE(found, shown.items.end()) << *pick << " is not offered";
    if (found == shown.items.end()) return wxID_CANCEL;
    choice->SetSelection(static_cast<int>(found - shown.items.begin()));
    return wxID_OK;
  }
  auto* box = dynamic_cast<wxMessageDialogBase*>(dialog);
  if (box == nullptr) {  // the wizard itself, and any other dialog, is shown
    if (on_dialog && dynamic_cast<wxWizard*>(dialog) == nullptr) on_dialog(dialog);
    return wxID_NONE;
  }
  ShownBox shown{box->GetTitle().utf8_string(), box->GetMessage().utf8_string(), box->GetMessageDialogStyle(),
                 box->GetParent(), box->GetOKLabel().utf8_string(), {}};
  if (const auto* rich = dynamic_cast<wxRichMessageDialog*>(dialog)) {
    shown.details = rich->GetDetailedText().utf8_string();
    // A box with details breaks its lines itself (at spaces); paragraphs are empty lines.
    shown.message = unwrapped(shown.message);
  }
  if (on_box) on_box(shown);
  boxes.push_back(shown);
  if (answer) return answer(shown);
  // "No device found" would search again on Retry, and again: unless the test says otherwise, it
  // is cancelled.
  return shown.ok_label == "Retry" ? wxID_CANCEL : wxID_OK;
}

void press(wxWizard* wizard, int button_id) {
  auto* button = dynamic_cast<wxButton*>(wizard->FindWindow(button_id));
  ASSERT_NE(button, nullptr) << "no button " << button_id;
  wxCommandEvent click(wxEVT_BUTTON, button_id);
  click.SetEventObject(button);
  button->GetEventHandler()->ProcessEvent(click);
}

void click(wxWindow* button) {
  ASSERT_NE(button, nullptr);
  wxCommandEvent event(wxEVT_BUTTON, button->GetId());
  event.SetEventObject(button);
  button->GetEventHandler()->ProcessEvent(event);
}

std::vector<wxWindow*> descendants(wxWindow* window) {
  std::vector<wxWindow*> found;
  for (wxWindow* child : window->GetChildren()) {
    found.push_back(child);
    const auto below = descendants(child);
    found.insert(found.end(), below.begin(), below.end());
  }
  return found;
}

std::vector<wxWindow*> named(wxWindow* window, const std::string& name) {
  std::vector<wxWindow*> found;
  for (wxWindow* child : descendants(window)) {
    if (child->GetName().utf8_string() == name) found.push_back(child);
  }
  return found;
}

std::string label(const wxWindow* window) { return window->GetLabel().utf8_string(); }

ProgressWatcher::ProgressWatcher() { wxEvtHandler::AddFilter(this); }

ProgressWatcher::~ProgressWatcher() { wxEvtHandler::RemoveFilter(this); }

int ProgressWatcher::FilterEvent(wxEvent&) {
  for (wxWindow* window : wxTopLevelWindows) {
    auto* progress = dynamic_cast<wxGenericProgressDialog*>(window);
    if (progress == nullptr || !progress->IsShown()) continue;  // its texts exist once it is shown
    const std::string title = progress->GetTitle().utf8_string();
    const std::string message = progress->GetMessage().utf8_string();
    if (titles.empty() || titles.back() != title) titles.push_back(title);
    if (messages.empty() || messages.back() != message) messages.push_back(message);
  }
  return Event_Skip;
}

ProgressCanceller::ProgressCanceller(std::string message) : m_message(std::move(message)) {
  wxEvtHandler::AddFilter(this);
}

ProgressCanceller::~ProgressCanceller() { wxEvtHandler::RemoveFilter(this); }

int ProgressCanceller::FilterEvent(wxEvent&) {
  if (pressed) return Event_Skip;
  for (wxWindow* window : wxTopLevelWindows) {
    auto* progress = dynamic_cast<wxGenericProgressDialog*>(window);
    if (progress == nullptr || !progress->IsShown() || progress->GetMessage().utf8_string() != m_message) continue;
    wxWindow* cancel = progress->FindWindow(wxID_CANCEL);
    if (cancel == nullptr) continue;
    pressed = true;
    wxCommandEvent click(wxEVT_BUTTON, wxID_CANCEL);
    click.SetEventObject(cancel);
    // At once, as the dialog's own yield delivers a real click.
    cancel->GetEventHandler()->ProcessEvent(click);
    break;
  }
  return Event_Skip;
}

void WizardTest::SetUp() { Framework::ensure(); }

void WizardTest::TearDown() {
  delete wizard;
  // Destroying an application object clears the framework's pointer to its own.
  wxAppConsole* framework_app = wxApp::GetInstance();
  app.reset();
  wxApp::SetInstance(framework_app);
}

void WizardTest::make_app(const nlohmann::json& document, int depth) {
  // Constructing an application object makes it the framework's; the framework keeps its own.
  wxAppConsole* framework_app = wxApp::GetInstance();
  app = std::make_unique<App>();
  wxApp::SetInstance(framework_app);
  app->config().load(document, depth);
  app->create_wizard();
  wizard = app->wizard();
}

}  // namespace app_test
