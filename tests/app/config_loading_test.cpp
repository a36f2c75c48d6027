// The start-up's web documents, loaded behind the first page from a real HTTP server on loopback:
// Next pressed before they are in waits for them under a progress dialog and then goes on with the
// merged document; a page list or title of theirs replaces the built-in one; their errors end the
// wizard with the error the program prints.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <wx/weakref.h>
#include <wx/wizard.h>

#include "tests/app/wx_harness.hpp"
#include "tests/support/http_server.hpp"

namespace app_test {
namespace {

using nlohmann::json;
using test_support::HttpServer;

class StartupLoading : public WizardTest {
 protected:
  void SetUp() override {
    WizardTest::SetUp();
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '_');
    root = std::filesystem::temp_directory_path() / ("korvex_loading_test_" + std::to_string(getpid()) + "_" + name);
    std::filesystem::create_directories(root);
    server = std::make_unique<HttpServer>(root);
  }
  void TearDown() override {
    WizardTest::TearDown();
    server.reset();
    std::filesystem::remove_all(root);
  }

  // Serves the text as the web document, in ten pieces over a second: a user pressing Next at
  // once is sure to press it before the document is in.
  void serve(const std::string& text) {
    std::ofstream(root / "updater.json") << text;
    server->misbehave("/updater.json", HttpServer::Misbehaviour::slow);
  }

  // Opens the wizard on the built-in pages as start-up does, starts the load and presses Next at
  // once; `then` runs after Next has been handled, and a later call closes the wizard (after the
  // calls queued meanwhile). Returns RunWizard's result.
  // The built-in document's search methods are replaced by `autoconnect` when given.
  bool press_next_while_loading(const std::function<void()>& then, const json& autoconnect = nullptr) {
    json builtin = offline_document();
    if (!autoconnect.is_null()) builtin["autoconnect"] = autoconnect;
    builtin["#include"] = json::array({server->url("/updater.json")});
    make_app(builtin);
    built_in_first = app->build_startup_pages();
    wizard->CallAfter([this, then] {
      app->start_loading();
      press(wizard, wxID_FORWARD);
      then();
      wizard->CallAfter([this] {
        if (wizard->IsModal()) press(wizard, wxID_CANCEL);
      });
    });
    return wizard->RunWizard(built_in_first);
  }

  std::filesystem::path root;
  std::unique_ptr<HttpServer> server;
  wxWizardPage* built_in_first = nullptr;
};

bool shows_label(wxWindow* window, const std::string& text) {
  const auto windows = descendants(window);
  return std::any_of(windows.begin(), windows.end(), [&](wxWindow* w) { return label(w) == text; });
}

TEST_F(StartupLoading, NextWaitsForTheWebDocumentAndSearchesWithIt) {
  // A discovery method whose parameters cannot be read: the search raises an error.
  const json autoconnect = json::array({{{"id", "uart-*"},
                                         {"type", "ftdi"},
                                         {"params", {{"vid", "not-a-number"}, {"pid", "0x6010"}, {"interface", "*"}}},
                                         {"hint", "Looking for USB devices..."}}});
  serve(json({{"autoconnect", autoconnect}}).dump());
  const ProgressWatcher progress;
  BoxRecorder boxes;
  wxWizardPage* page_after_next = nullptr;
  testing::internal::CaptureStderr();
  press_next_while_loading([&] { page_after_next = wizard->GetCurrentPage(); });
  testing::internal::GetCapturedStderr();

  ASSERT_FALSE(progress.titles.empty());
  EXPECT_EQ(progress.titles.front(), "Firmware list");
  EXPECT_EQ(progress.messages.front(), "Loading the firmware list...");
  EXPECT_EQ(app->config().document()["autoconnect"], autoconnect);
  EXPECT_EQ(app->config().resolved_depth(), 2);
  // The web document's method was searched with: its error is shown, the first page stays.
  ASSERT_EQ(boxes.boxes.size(), 1u);
  EXPECT_EQ(boxes.boxes[0].caption, "Error");
  EXPECT_EQ(page_after_next, built_in_first);
  EXPECT_TRUE(app->startup_error().empty());
}

TEST_F(StartupLoading, WebPagesAndTitleReplaceTheBuiltInOnes) {
  const json pages = json::array({html_entry("greeting", "Read this first"),
                                  {{"id", "programming"}, {"type", "programming"}, {"title", "Flash it"}}});
  serve(json({{"toolname", "Korvex Bench"}, {"pages", pages}}).dump());
  wxWeakRef<wxWizardPage> old_first;
  wxWizardPage* page_after_next = nullptr;
  bool old_destroyed = false;
  std::vector<std::string> layout_problems;
  press_next_while_loading([&] {
    old_first = built_in_first;
    page_after_next = wizard->GetCurrentPage();
    // The replacing first page is drawn whole.
    settle();
    layout_problems = page_layout_problems(wizard);
    // Queued after the old pages' destruction.
    wizard->CallAfter([&] { old_destroyed = old_first.get() == nullptr; });
  });

  EXPECT_EQ(wizard->GetTitle().utf8_string(), "Korvex Bench");
  EXPECT_TRUE(layout_problems.empty()) << layout_problems.front();
  // Next showed the web document's first page instead of searching.
  ASSERT_NE(app->find_page("greeting"), nullptr);
  EXPECT_EQ(page_after_next, app->find_page("greeting"));
  EXPECT_TRUE(shows_label(page_after_next, "Title of greeting"));
  EXPECT_EQ(app->find_page("versions"), nullptr);
  EXPECT_EQ(app->find_page("greeting")->GetNext(), app->find_page("programming"));
  EXPECT_TRUE(old_destroyed);
  EXPECT_TRUE(app->startup_error().empty());
}

// A server that takes the connection and never answers: Cancel on the wait gives the window back at
// once, on the first page, and says so in the log.
TEST_F(StartupLoading, CancelStopsTheWaitForASilentServer) {
  std::ofstream(root / "updater.json") << "{}";
  server->misbehave("/updater.json", HttpServer::Misbehaviour::silent);
  ProgressCanceller cancel("Loading the firmware list...");
  wxWizardPage* page_after_next = nullptr;
  testing::internal::CaptureStdout();
  press_next_while_loading([&] { page_after_next = wizard->GetCurrentPage(); });
  const std::string out = testing::internal::GetCapturedStdout();

  EXPECT_TRUE(cancel.pressed);
  EXPECT_EQ(page_after_next, built_in_first);
  EXPECT_NE(out.find("Cancel: the user stopped waiting for the firmware list"), std::string::npos) << out;
  EXPECT_TRUE(app->startup_error().empty()) << app->startup_error();
}

struct LoadFailure {
  const char* name;
  std::string web_document;
  std::string error;  // the start of the error the program prints
};

// The case as gtest shows it in test output.
void PrintTo(const LoadFailure& c, std::ostream* out) {
  *out << c.name;
}

class StartupLoadFailure : public StartupLoading, public ::testing::WithParamInterface<LoadFailure> {};

// A list the wizard cannot walk in a valid document: a box says why before the program ends.
TEST_P(StartupLoadFailure, EndsTheWizardWithTheErrorInABox) {
  serve(GetParam().web_document);
  BoxRecorder boxes;
  testing::internal::CaptureStderr();
  const bool finished = press_next_while_loading([] {});
  testing::internal::GetCapturedStderr();

  EXPECT_FALSE(finished);
  EXPECT_EQ(app->startup_error().substr(0, GetParam().error.size()), GetParam().error) << app->startup_error();
  ASSERT_EQ(boxes.boxes.size(), 1u);
  EXPECT_EQ(boxes.boxes[0].caption, "Error");
  EXPECT_TRUE(boxes.boxes[0].message.starts_with("The updater cannot go on")) << boxes.boxes[0].message;
  EXPECT_EQ(boxes.boxes[0].details.substr(0, GetParam().error.size()), GetParam().error) << boxes.boxes[0].details;
}

INSTANTIATE_TEST_SUITE_P(
    Web, StartupLoadFailure,
    ::testing::Values(LoadFailure{"NoPages", R"({ "pages": [] })", "The configuration lists no wizard pages"},
                      LoadFailure{"RepeatedPageId",
                                  R"({ "pages": [ {"id": "a", "type": "html", "title": "A", "text": "a"},
                                                  {"id": "a", "type": "html", "title": "B", "text": "b"} ] })",
                                  "The page id \"a\" appears twice in one page list"}),
    [](const auto& info) { return std::string(info.param.name); });

// A login page (or a damaged or cut document) in place of the web document is a failed include:
// the wizard goes on with what it has and the search runs.
TEST_F(StartupLoading, AnHtmlPageInsteadOfTheWebDocumentLeavesTheWizardRunning) {
  serve("<!DOCTYPE html><html><head><title>Hotel Wi-Fi</title></head><body>Sign in</body></html>");
  BoxRecorder boxes;
  // The search (with no methods) finds nothing; its "No device found" box is answered with Cancel.
  boxes.answer = [](const ShownBox&) { return wxID_CANCEL; };
  testing::internal::CaptureStderr();
  press_next_while_loading([] {}, json::array());
  const std::string err = testing::internal::GetCapturedStderr();

  EXPECT_TRUE(app->startup_error().empty()) << app->startup_error();
  ASSERT_EQ(app->config().failed_includes().size(), 1u);
  EXPECT_EQ(app->config().failed_includes()[0].reason,
            "the server sent an HTML page, not a firmware list: is a network login page in the way?");
  ASSERT_FALSE(boxes.boxes.empty());
  EXPECT_NE(boxes.boxes[0].message.find("No device found"), std::string::npos) << boxes.boxes[0].message;
}

}  // namespace
}  // namespace app_test
