// The wizard's page handlers: leaving the first page runs the device search, and a search method
// that cannot run is named in the "No device found" box while the wizard stays where it is; showing the programming page starts
// the update run through the application's own event.
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/wizard.h>

#include "tests/app/wx_harness.hpp"

namespace app_test {
namespace {

using nlohmann::json;

// A discovery method whose parameters cannot be read: it cannot run, and nothing is found.
json document_with_failing_search() {
  json document = offline_document();
  document["autoconnect"] = json::array(
      {{{"id", "uart-*"},
        {"type", "ftdi"},
        {"params", {{"vid", "not-a-number"}, {"pid", "0x6010"}, {"interface", "*"}, {"timeout", "1000"}}},
        {"hint", "Looking for USB devices..."}}});
  return document;
}

bool next_enabled(wxWizard* wizard) { return wizard->FindWindow(wxID_FORWARD)->IsEnabled(); }
bool back_enabled(wxWizard* wizard) { return wizard->FindWindow(wxID_BACKWARD)->IsEnabled(); }

class PageFlow : public WizardTest {
 protected:
  void SetUp() override {
    WizardTest::SetUp();
    make_app(document_with_failing_search());
    first = app->build_pages(app->config().document()["pages"]);
  }

  wxWizardPage* page(const std::string& id) { return app->pages().at(id); }

  // Sends the wizard's before-page-changed event for leaving the page; true when it was allowed.
  bool leave(const std::string& id, bool forward) {
    wxWizardEvent event(wxEVT_WIZARD_BEFORE_PAGE_CHANGED, wizard->GetId(), forward, page(id));
    page(id)->GetEventHandler()->ProcessEvent(event);
    return event.IsAllowed();
  }

  wxWizardPage* first = nullptr;
};

TEST_F(PageFlow, MethodThatCannotRunIsNamedOverTheWizardWhichStaysOnTheFirstPage) {
  BoxRecorder boxes;
  wxWizardPage* page_under_box = nullptr;
  boxes.on_box = [&](const ShownBox&) { page_under_box = wizard->GetCurrentPage(); };
  wxWizardPage* page_after_next = nullptr;
  wizard->CallAfter([&] {
    press(wizard, wxID_FORWARD);
    page_after_next = wizard->GetCurrentPage();
    press(wizard, wxID_CANCEL);
  });

  testing::internal::CaptureStderr();
  const bool finished = wizard->RunWizard(first);
  const std::string errors = testing::internal::GetCapturedStderr();

  EXPECT_FALSE(finished);
  ASSERT_EQ(boxes.boxes.size(), 1u);
  const ShownBox& box = boxes.boxes[0];
  EXPECT_EQ(box.caption, "Error");
  EXPECT_TRUE(box.style & wxICON_ERROR);
  EXPECT_EQ(box.parent, wizard);
  EXPECT_TRUE(box.message.starts_with("No device found.")) << box.message;
  EXPECT_NE(box.message.find("The search for USB devices could not run"), std::string::npos) << box.message;
  // The method's own error for the log.
  EXPECT_NE(errors.find("The search method uart-* could not run: "), std::string::npos) << errors;
  EXPECT_EQ(page_under_box, page("greeting"));
  EXPECT_EQ(page_after_next, page("greeting"));
}

struct LeaveCase {
  const char* name;
  const char* page;
  bool forward;
  bool allowed;
  bool error_shown;
};

// The case as gtest shows it in test output.
void PrintTo(const LeaveCase& c, std::ostream* out) {
  *out << c.name;
}

class LeavePage : public PageFlow, public ::testing::WithParamInterface<LeaveCase> {};

TEST_P(LeavePage, SearchesOnlyWhenGoingForwardFromTheFirstPage) {
  wizard->ShowPage(page(GetParam().page), GetParam().forward);
  wizard->FindWindow(wxID_FORWARD)->Disable();
  BoxRecorder boxes;
  testing::internal::CaptureStderr();
  const bool allowed = leave(GetParam().page, GetParam().forward);
  const std::string errors = testing::internal::GetCapturedStderr();

  EXPECT_EQ(allowed, GetParam().allowed);
  EXPECT_TRUE(next_enabled(wizard));
  if (GetParam().error_shown) {
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].caption, "Error");
    EXPECT_FALSE(errors.empty());
  } else {
    EXPECT_TRUE(boxes.boxes.empty());
    EXPECT_EQ(errors, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Flow, LeavePage,
                         ::testing::Values(LeaveCase{"NextOnGreeting", "greeting", true, false, true},
                                           LeaveCase{"BackToGreeting", "versions", false, true, false},
                                           // It would end the wizard as if it had been finished.
                                           LeaveCase{"BackFromGreetingIsRefused", "greeting", false, false, false},
                                           LeaveCase{"FinishOnProgramming", "programming", true, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PageFlow, ShowingTheProgrammingPageQueuesTheUpdateRunAndLocksTheButtons) {
  std::vector<int> runs;
  app->Bind(EVT_START_UPDATE, [&](wxCommandEvent& event) { runs.push_back(event.GetId()); });
  // Showing a page sends the page-changed event.
  const auto show = [&](const std::string& id) { wizard->ShowPage(page(id), true); };

  show("versions");
  wxTheApp->ProcessPendingEvents();
  EXPECT_TRUE(runs.empty());
  EXPECT_TRUE(next_enabled(wizard));
  EXPECT_TRUE(back_enabled(wizard));

  show("programming");
  EXPECT_TRUE(runs.empty()) << "the run must wait until the page has been drawn";
  EXPECT_FALSE(next_enabled(wizard));
  EXPECT_FALSE(back_enabled(wizard));
  wxTheApp->ProcessPendingEvents();
  EXPECT_EQ(runs, std::vector<int>{0});
}

TEST_F(PageFlow, GoingBackToTheProgrammingPageStartsNoRun) {
  std::vector<int> runs;
  app->Bind(EVT_START_UPDATE, [&](wxCommandEvent& event) { runs.push_back(event.GetId()); });
  wizard->ShowPage(page("programming"), false);
  wxTheApp->ProcessPendingEvents();
  EXPECT_TRUE(runs.empty());
  EXPECT_TRUE(back_enabled(wizard));
}

}  // namespace
}  // namespace app_test
