// The program as users start it, on a private X display: the configuration it prints, the
// window it opens, and how it ends. Its built-in document includes
// http://127.0.0.1:<fixed port>/updater.json, served here by a loopback HTTP server or by nobody.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/app/wx_harness.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/xvfb.hpp"

namespace app_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::ChildProcess;

constexpr int closed_wizard_status = 255;

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '_');
    root = std::filesystem::temp_directory_path() / ("korvex_app_test_" + std::to_string(getpid()) + "_" + name);
    std::filesystem::create_directories(root);
  }
  void TearDown() override {
    program.reset();
    server.reset();
    std::filesystem::remove_all(root);
  }

  // Serves the text as the web configuration document.
  void serve(const std::string& text) {
    std::ofstream(root / "updater.json") << text;
    server = std::make_unique<test_support::HttpServer>(root, KORVEX_LOOPBACK_CONFIG_PORT);
  }

  // `env` is added to the display's environment.
  void start(const std::map<std::string, std::string>& env = {}) {
    auto all = display.env();
    all.insert(env.begin(), env.end());
    program = std::make_unique<ChildProcess>(std::vector<std::string>{KORVEX_LOOPBACK_PROGRAM},
                                             ChildProcess::Options{all, {}, {}});
  }

  // The wizard window, once it is shown.
  std::string wizard_window() {
    const auto windows = display.wait_for_windows(program->pid(), "", 30s);
    if (windows.empty()) {
      ADD_FAILURE() << "no window; stderr: " << program->stderr_text();
      return {};
    }
    return windows.front();
  }

  void key(const std::string& window, const std::string& name) {
    display.run({"xdotool", "windowfocus", "--sync", window}, 5s);
    ASSERT_TRUE(display.run({"xdotool", "key", "--clearmodifiers", name}));
  }

  // The document printed framed by two line ends on each side.
  bool printed(const json& document) {
    return program->stdout_text().find("\n\n" + document.dump() + "\n\n") != std::string::npos;
  }

  test_support::Xvfb display;
  std::filesystem::path root;
  std::unique_ptr<test_support::HttpServer> server;
  std::unique_ptr<ChildProcess> program;
};

TEST_F(Program, WebDocumentIsMergedPrintedAndNamesTheWizard) {
  const json web = {{"toolname", "Korvex Updater Test Bench"}, {"devices", {{"K-1", {{"connections", json::array()}}}}}};
  serve(web.dump());
  start();
  // The window opens with the built-in title and takes the web document's once it is in.
  const auto windows = display.wait_for_windows(program->pid(), "^Korvex Updater Test Bench$", 30s);
  ASSERT_EQ(windows.size(), 1u) << program->stderr_text();
  const std::string& window = windows.front();
  json merged = offline_document();
  merged["toolname"] = web["toolname"];
  merged["devices"] = web["devices"];
  EXPECT_EQ(server->request_count("/updater.json"), 1);
  const std::string icons = display.run({"xprop", "-id", window, "_NET_WM_ICON"}).value_or("");
  EXPECT_NE(icons.find("16 x 16"), std::string::npos) << icons;
  EXPECT_NE(icons.find("32 x 32"), std::string::npos) << icons;

  key(window, "Escape");
  EXPECT_EQ(program->wait_exit(15s), closed_wizard_status);
  EXPECT_TRUE(printed(merged)) << program->stdout_text();
}

TEST_F(Program, WithoutServerTheBuiltInWizardOpensAndCancelEndsIt) {
  start();
  const std::string window = wizard_window();
  ASSERT_FALSE(window.empty());

  EXPECT_EQ(display.window_title(window), "Korvex Updater");
  display.screenshot(std::filesystem::path(KORVEX_SCREENSHOT_DIR) / "greeting.png", window);

  // Printed once the include has failed, behind the window.
  EXPECT_TRUE(program->wait_for_line(offline_document().dump(), 30s)) << program->stderr_text();
  key(window, "Escape");
  EXPECT_EQ(program->wait_exit(15s), closed_wizard_status);
  EXPECT_TRUE(printed(offline_document())) << program->stdout_text();
}

struct StartFailure {
  const char* name;
  std::string web_document;
  std::string error;  // the end of standard error
};

// The case as gtest shows it in test output.
void PrintTo(const StartFailure& c, std::ostream* out) {
  *out << c.name;
}

class ProgramStartFailure : public Program, public ::testing::WithParamInterface<StartFailure> {};

// The window may show the built-in first page until the web document is in; then a box says why the
// program cannot go on (a user who started it from the desktop never sees standard error), and the
// program ends once it is closed.
TEST_P(ProgramStartFailure, EndsTheProgramAfterABox) {
  serve(GetParam().web_document);
  start();

  const auto boxes = display.wait_for_windows(program->pid(), "^Error$", 30s);
  ASSERT_EQ(boxes.size(), 1u) << program->stderr_text();
  display.screenshot(std::filesystem::path(KORVEX_SCREENSHOT_DIR) / ("start-failure-" + std::string(GetParam().name) + ".png"),
                     boxes.front());
  EXPECT_EQ(program->wait_exit(1s), std::nullopt) << "the program ended before the box was read";
  key(boxes.front(), "Return");
  EXPECT_EQ(program->wait_exit(30s), closed_wizard_status);
  const std::string errors = program->stderr_text();
  const std::string& expected = GetParam().error;
  ASSERT_FALSE(expected.empty());
  ASSERT_GE(errors.size(), expected.size()) << errors;
  EXPECT_EQ(errors.substr(errors.size() - expected.size()), expected) << errors;
}

INSTANTIATE_TEST_SUITE_P(
    Web, ProgramStartFailure,
    ::testing::Values(StartFailure{"NoPages", R"({ "pages": [] })", "The configuration lists no wizard pages"},
                      StartFailure{"PageWithoutTitle", R"({ "pages": [ { "id": "p", "type": "html", "text": "x" } ] })",
                                   "key 'title' not found"},
                      StartFailure{"RepeatedPageId",
                                   R"({ "pages": [ { "id": "a", "type": "programming", "title": "A" },
                                                   { "id": "a", "type": "programming", "title": "A" } ] })",
                                   "The page id \"a\" appears twice in one page list"}),
    [](const auto& info) { return std::string(info.param.name); });

// A network's login page answers the catalogue's address: the include fails with a reason a user can
// act on, and the wizard stays open with the built-in document.
TEST_F(Program, LoginPageInsteadOfTheWebDocumentLeavesTheWizardOpen) {
  serve("<!DOCTYPE html>\n<html><body><form>Accept the terms to use the hotel network</form></body></html>\n");
  start({{"XDG_STATE_HOME", (root / "state").string()}});
  const std::string window = wizard_window();
  ASSERT_FALSE(window.empty());
  EXPECT_TRUE(program->wait_for_line(offline_document().dump(), 30s)) << program->stderr_text();
  EXPECT_EQ(program->wait_exit(1s), std::nullopt) << program->stderr_text();
  key(window, "Escape");
  EXPECT_EQ(program->wait_exit(15s), closed_wizard_status);
  EXPECT_EQ(program->stderr_text(), "Include of http://127.0.0.1:" + std::to_string(KORVEX_LOOPBACK_CONFIG_PORT) +
                                        "/updater.json failed: the server sent an HTML page, not a firmware list: is "
                                        "a network login page in the way?\n");

  // The run's log: a header that says what ran and how it checks documents, then every line with
  // the time it was written, the cancel among them.
  const auto logs = std::filesystem::directory_iterator(root / "state" / "korvex-updater" / "logs");
  const auto log = std::find_if(std::filesystem::begin(logs), std::filesystem::end(logs),
                                [](const auto& entry) { return entry.path().extension() == ".log"; });
  ASSERT_NE(log, std::filesystem::end(logs));
  std::ifstream in(log->path());
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_GE(lines.size(), 6u);
  const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} .*)");
  for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, stamp)) << line;
  EXPECT_NE(lines[0].find("korvex-updater "), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("Signing: web documents "), std::string::npos) << lines[1];
  const auto has = [&lines](const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(has("System: Linux ")) << lines[2];
  EXPECT_TRUE(has("Time zone: "));
  EXPECT_TRUE(has("a network login page in the way?"));
  EXPECT_TRUE(has("Cancel: the user closed the updater."));
}

TEST_F(Program, SilentServerDoesNotHoldTheWindowBack) {
  serve("{}");
  server->misbehave("/updater.json", test_support::HttpServer::Misbehaviour::silent);
  start();

  // The window opens while the include still waits (its attempts share 5 s in this copy of the
  // program, which is more than the window takes), with the built-in pages.
  const auto windows = display.wait_for_windows(program->pid(), "^Korvex Updater$", 30s);
  ASSERT_EQ(windows.size(), 1u) << program->stderr_text();
  EXPECT_EQ(program->stderr_text(), "");
  EXPECT_TRUE(program->wait_for_line(offline_document().dump(), 30s)) << program->stderr_text();
  key(windows.front(), "Escape");
  EXPECT_EQ(program->wait_exit(15s), closed_wizard_status);
  // Standard error is read whole once the program has ended: its pipe and standard output's are
  // copied separately, so the failure line may still be on its way when the document is read.
  EXPECT_EQ(program->stderr_text(), "Include of http://127.0.0.1:" + std::to_string(KORVEX_LOOPBACK_CONFIG_PORT) +
                                        "/updater.json failed: Download failed: Timeout was reached\n");
  EXPECT_TRUE(printed(offline_document())) << program->stdout_text();
}

TEST_F(Program, SearchMethodThatCannotRunIsNamedAndTheWizardGoesOn) {
  const json web = {{"autoconnect",
                     {{{"id", "uart-*"},
                       {"type", "ftdi"},
                       {"params", {{"vid", "not-a-number"}, {"pid", "0x6010"}, {"interface", "*"}, {"timeout", "1000"}}},
                       {"hint", "Looking for USB devices..."}}}}};
  serve(web.dump());
  // The document takes a second to come: Next waits for it under a progress dialog first, which
  // must leave the keys working on the wizard.
  server->misbehave("/updater.json", test_support::HttpServer::Misbehaviour::slow);
  start();
  const std::string window = wizard_window();
  ASSERT_FALSE(window.empty());

  key(window, "Return");  // Next
  // "No device found", naming the search that could not run; Escape is its Cancel.
  const auto boxes = display.wait_for_windows(program->pid(), "^Error$", 30s);
  ASSERT_EQ(boxes.size(), 1u) << program->stderr_text();
  EXPECT_NE(program->stderr_text().find("The search method uart-* could not run: "), std::string::npos)
      << program->stderr_text();
  key(boxes.front(), "Escape");

  EXPECT_EQ(program->wait_exit(1s), std::nullopt) << "the error ended the program";
  EXPECT_EQ(display.wait_for_windows(program->pid(), "^Korvex Updater$", 5s), std::vector<std::string>{window});
  key(window, "Escape");
  EXPECT_EQ(program->wait_exit(15s), closed_wizard_status);
}

}  // namespace
}  // namespace app_test
