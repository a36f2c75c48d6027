#include "tests/app/wx_harness.hpp"

#include <cstdlib>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/init.h>
#include <wx/msgdlg.h>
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

nlohmann::json offline_document() {
  auto document = nlohmann::json::parse(builtin_config_text(), nullptr, true, true);
  document.erase("#include");
  return document;
}

int BoxRecorder::Enter(wxDialog* dialog) {
  auto* box = dynamic_cast<wxMessageDialogBase*>(dialog);
  if (box == nullptr) return wxID_NONE;  // the wizard itself, and any other dialog, is shown
  ShownBox shown{box->GetTitle().utf8_string(), box->GetMessage().utf8_string(), box->GetMessageDialogStyle(),
                 box->GetParent()};
  if (on_box) on_box(shown);
  boxes.push_back(shown);
  return answer ? answer(shown) : wxID_OK;
}

void press(wxWizard* wizard, int button_id) {
  auto* button = dynamic_cast<wxButton*>(wizard->FindWindow(button_id));
  ASSERT_NE(button, nullptr) << "no button " << button_id;
  wxCommandEvent click(wxEVT_BUTTON, button_id);
  click.SetEventObject(button);
  button->GetEventHandler()->ProcessEvent(click);
}

void WizardTest::SetUp() { Framework::ensure(); }

void WizardTest::TearDown() {
  delete wizard;
  // Destroying an application object clears the framework's pointer to its own.
  wxAppConsole* framework_app = wxApp::GetInstance();
  app.reset();
  wxApp::SetInstance(framework_app);
}

void WizardTest::make_app(const nlohmann::json& document) {
  // Constructing an application object makes it the framework's; the framework keeps its own.
  wxAppConsole* framework_app = wxApp::GetInstance();
  app = std::make_unique<App>();
  wxApp::SetInstance(framework_app);
  app->config().load(document, 0);
  app->create_wizard();
  wizard = app->wizard();
}

}  // namespace app_test
