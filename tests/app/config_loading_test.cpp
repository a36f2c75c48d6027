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
  bool press_next_while_loading(const std::function<void()>& then) {
    json builtin = offline_document();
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
  press_next_while_loading([&] {
    old_first = built_in_first;
    page_after_next = wizard->GetCurrentPage();
    // Queued after the old pages' destruction.
    wizard->CallAfter([&] { old_destroyed = old_first.get() == nullptr; });
  });

  EXPECT_EQ(wizard->GetTitle().utf8_string(), "Korvex Bench");
  // Next showed the web document's first page instead of searching.
  ASSERT_NE(app->find_page("greeting"), nullptr);
  EXPECT_EQ(page_after_next, app->find_page("greeting"));
  EXPECT_TRUE(shows_label(page_after_next, "Title of greeting"));
  EXPECT_EQ(app->find_page("versions"), nullptr);
  EXPECT_EQ(app->find_page("greeting")->GetNext(), app->find_page("programming"));
  EXPECT_TRUE(old_destroyed);
  EXPECT_TRUE(app->startup_error().empty());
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

TEST_P(StartupLoadFailure, EndsTheWizardWithTheError) {
  serve(GetParam().web_document);
  testing::internal::CaptureStderr();
  const bool finished = press_next_while_loading([] {});
  testing::internal::GetCapturedStderr();

  EXPECT_FALSE(finished);
  EXPECT_EQ(app->startup_error().substr(0, GetParam().error.size()), GetParam().error) << app->startup_error();
}

INSTANTIATE_TEST_SUITE_P(
    Web, StartupLoadFailure,
    ::testing::Values(LoadFailure{"SyntaxError", R"({ "toolname": "Korvex", })", "[json.exception.parse_error"},
                      LoadFailure{"NoPages", R"({ "pages": [] })", "The configuration lists no wizard pages"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace app_test
