#pragma once
// In-process wizard tests: the framework runs once per test process on a private Xvfb display,
// every test gets an App of its own with its wizard, and message boxes are answered by a recorder
// instead of a user.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <wx/modalhook.h>

#include "app/app.hpp"

namespace app_test {

// The document start-up would load without network: the built-in one without its include.
nlohmann::json offline_document();

// A message box shown while the recorder was registered; the box is answered with OK.
struct ShownBox {
  std::string caption;
  std::string message;
  long style = 0;
  wxWindow* parent = nullptr;
};

class BoxRecorder : public wxModalDialogHook {
 public:
  BoxRecorder() { Register(); }
  std::vector<ShownBox> boxes;
  // Called while a box is up, before it is answered.
  std::function<void(const ShownBox&)> on_box;
  // The button that answers a box (wxID_OK, wxID_YES, wxID_NO...); OK when unset.
  std::function<int(const ShownBox&)> answer;

 protected:
  int Enter(wxDialog* dialog) override;
  void Exit(wxDialog*) override {}
};

// Presses a button of the wizard as a user would (the event comes from the button itself).
void press(wxWizard* wizard, int button_id);

class WizardTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // The App's document is replaced (no includes are resolved) and its wizard created.
  void make_app(const nlohmann::json& document);

  std::unique_ptr<App> app;
  wxWizard* wizard = nullptr;
};

}  // namespace app_test
