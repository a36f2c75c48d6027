// The whole wizard as a user walks it: the program (on the simulated board, with its built-in
// document including a loopback catalogue) finds the board, shows the versions, downloads and
// verifies the file and runs the simulating flasher, driven by keys on a private X display. The
// program and its catalogue server run in a network namespace of their own, so the network search
// sends its multicast only there.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/download.hpp"
#include "update/download_cache.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/xvfb.hpp"

namespace app_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr int finished_wizard_status = 255;

const json board_scenario = json::parse(R"({
  "timing": false,
  "chips": [ { "vid": "0x0403", "pid": "0x6010", "bus": 1, "ports": [4],
               "interfaces": { "A": { "model": "board-cli", "prompt": "KVX>",
                                      "identity": { "model": "DX-200", "web": "1.2.0",
                                                    "main": { "hw": "2", "fw": "1.0.4" },
                                                    "fpga": { "hw": "1", "fw": "1.2.0" } } },
                               "B": { "model": "spi-flash" } } } ] })");

struct Walk {
  std::string name;
  int files = 1;                // ticked files of the package, all through the simulating flasher
  bool wrong_md5 = false;       // the catalogue announces another digest
  bool missing_connection = false;  // the file names a connection the device does not have
  bool escape_on_versions = false;  // Escape pressed on the versions page, right after Next
};

void PrintTo(const Walk& walk, std::ostream* out) { *out << walk.name; }

class EndToEnd : public ::testing::TestWithParam<Walk> {
 protected:
  void SetUp() override {
    if (!network.available()) GTEST_SKIP() << network.unavailable_reason();
    root = fs::temp_directory_path() / ("korvex_end_to_end_" + std::to_string(getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "www" / "downloads");
    std::ofstream(root / "scenario.json") << board_scenario.dump();
  }
  void TearDown() override {
    program.reset();
    server.reset();
    if (!root.empty()) fs::remove_all(root);
  }

  // The catalogue: DX-200 with packages 1.2.0 and 1.3.0; 1.3.0 has `files` files of component "main".
  void serve(const Walk& walk) {
    json files = json::array();
    for (int i = 0; i < walk.files; ++i) {
      const std::string name = "dx200-main-" + std::to_string(i) + ".bin";
      std::ofstream(root / "www" / "downloads" / name) << "image " << i << " of the main controller\n";
      const std::string md5 = walk.wrong_md5 ? std::string(32, '0') : md5_of_file(root / "www" / "downloads" / name);
      files.push_back({{"file", fmt_url("/downloads/" + name)},
                       {"md5", md5},
                       {"version", "1.3.0"},
                       {"description", "Main controller"},
                       {"method", "simulated"}, {"step_ms", 1},
                       {"connection", walk.missing_connection ? "dante-telnet-flash" : "uart-cli"}});
    }
    const json catalogue = {
        {"devices",
         {{"DX-200",
           {{"connections", json::array({{{"id", "uart-cli"}, {"type", "ftdi"}, {"params", json::object()}},
                                         {{"id", "uart-fpgaflash"}, {"type", "ftdi"}, {"params", json::object()}}})},
            {"firmware",
             {{"1.2.0", {{"components", {{"main", {{{"file", fmt_url("/downloads/old.bin")}, {"md5", ""},
                                                    {"version", "1.2.0"}, {"method", "simulated"}, {"step_ms", 1},
                                                    {"connection", "uart-cli"}}}}}}}},
              {"1.3.0", {{"components", {{"main", files}}}}}}}}}}}};
    std::ofstream(root / "www" / "updater.json") << catalogue.dump(2);
    server = std::make_unique<test_support::HttpServer>(root / "www", KORVEX_LOOPBACK_CONFIG_PORT,
                                                        test_support::HttpServer::Scheme::http,
                                                        network.query_namespace());
  }

  static std::string fmt_url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(KORVEX_LOOPBACK_CONFIG_PORT) + path;
  }

  void start() {
    auto env = display.env();
    env["KORVEX_SIM_SCENARIO"] = (root / "scenario.json").string();
    env["XDG_CACHE_HOME"] = (root / "cache").string();
    fs::create_directories(root / "tmp");
    program = std::make_unique<test_support::ChildProcess>(
        test_support::NetnsNetwork::command_in(network.query_namespace(), {KORVEX_LOOPBACK_PROGRAM}),
        test_support::ChildProcess::Options{env, {}, {}});
  }

  // Screenshots of the first walk keep the plain names.
  static std::string suffix(const Walk& walk) { return walk.name == "OneFile" ? "" : "-" + walk.name; }

  std::string window_titled(const std::string& pattern, std::chrono::milliseconds limit) {
    const auto windows = display.wait_for_windows(program->pid(), pattern, limit);
    return windows.empty() ? std::string() : windows.front();
  }

  void key(const std::string& window, const std::string& name) {
    display.run({"xdotool", "windowfocus", "--sync", window}, 5s);
    ASSERT_TRUE(display.run({"xdotool", "key", "--clearmodifiers", name}));
  }

  // Keeps the screenshot; a page that draws nothing (one flat colour above the buttons) for five
  // seconds fails.
  void screenshot(const std::string& name, const std::string& window) {
    const fs::path png = fs::path(KORVEX_SCREENSHOT_DIR) / (name + ".png");
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    display.screenshot(png, window);
    while (test_support::Xvfb::page_area_is_flat(png) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
      display.screenshot(png, window);
    }
    EXPECT_FALSE(test_support::Xvfb::page_area_is_flat(png)) << name << ": the page shows nothing (" << png << ")";
  }

  // Presses Finish (Alt+F) until the program ends: it is enabled only once the run is over.
  std::optional<int> finish(const std::string& window, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!window_titled("^Error$", 0ms).empty()) return std::nullopt;
      key(window, "alt+f");
      if (const auto status = program->wait_exit(1s)) return status;
    }
    return std::nullopt;
  }

  test_support::NetnsNetwork network{1};
  test_support::Xvfb display;
  fs::path root;
  std::unique_ptr<test_support::HttpServer> server;
  std::unique_ptr<test_support::ChildProcess> program;
};

TEST_P(EndToEnd, FromGreetingToTheOutcome) {
  const Walk& walk = GetParam();
  serve(walk);
  start();
  const std::string window = window_titled("^Korvex Updater$", 30s);
  ASSERT_FALSE(window.empty()) << program->stderr_text();
  screenshot("end-to-end-greeting" + suffix(walk), window);

  key(window, "Return");  // Next: search, connect, versions page
  ASSERT_TRUE(program->wait_for_line("\"model\":\"DX-200\"", 30s)) << program->stderr_text();
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(window_titled("^Error$", 0ms).empty()) << program->stderr_text();
  screenshot("end-to-end-versions" + suffix(walk), window);
  if (walk.escape_on_versions) {
    // The keyboard reaches the wizard after a keyboard Next: Escape is its Cancel.
    key(window, "Escape");
    EXPECT_EQ(program->wait_exit(15s), finished_wizard_status);
    return;
  }

  key(window, "Return");  // Next (the default button): download, verify, programming page
  if (walk.wrong_md5) {
    const std::string box = window_titled("^Error$", 30s);
    ASSERT_FALSE(box.empty()) << "no error for the wrong digest";
    // Plain words that name the file; the library's text for the log.
    EXPECT_NE(program->stderr_text().find("The file dx200-main-0.bin does not match the checksum"), std::string::npos)
        << program->stderr_text();
    EXPECT_NE(program->stderr_text().find("md5 verification error after download"), std::string::npos);
    display.screenshot(fs::path(KORVEX_SCREENSHOT_DIR) / "end-to-end-wrong-digest-box.png", box);
    key(box, "Return");
    screenshot("end-to-end-wrong-digest", window);
    // Still on the versions page: the wizard goes on, and the keyboard reaches it after the box:
    // Escape is its Cancel.
    EXPECT_EQ(program->wait_exit(1s), std::nullopt);
    key(window, "Escape");
    EXPECT_EQ(program->wait_exit(15s), finished_wizard_status);
    return;
  }
  ASSERT_TRUE(program->wait_for_line("\"local_path\":", 30s)) << program->stderr_text();
  for (int i = 0; i < walk.files; ++i) {
    const std::string url = fmt_url("/downloads/dx200-main-" + std::to_string(i) + ".bin");
    EXPECT_TRUE(fs::exists(root / "cache" / "korvex-updater" / cache_file_name(url))) << url;
  }
  if (walk.missing_connection) {
    const std::string box = window_titled("^Error$", 30s);
    ASSERT_FALSE(box.empty());
    EXPECT_NE(program->stderr_text().find("Update failed: No device connection found for dante-telnet-flash\n"),
              std::string::npos) << program->stderr_text();
    screenshot("end-to-end-update-failed", window);
    key(box, "Return");
    EXPECT_EQ(finish(window, 10s), finished_wizard_status);
    return;
  }
  std::this_thread::sleep_for(2s);
  screenshot("end-to-end-programming" + suffix(walk), window);
  EXPECT_EQ(finish(window, std::chrono::seconds(9 * walk.files + 30)), finished_wizard_status) << program->stderr_text();
  const std::string& out = program->stdout_text();
  EXPECT_EQ(program->stderr_text().find("exception"), std::string::npos)
      << program->stderr_text() << out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
}

INSTANTIATE_TEST_SUITE_P(Walks, EndToEnd,
                         ::testing::Values(Walk{"OneFile", 1}, Walk{"TwoFiles", 2},
                                           Walk{"WrongDigestKeepsTheVersionsPage", 1, true},
                                           Walk{"MissingConnectionFailsTheUpdate", 1, false, true},
                                           Walk{"EscapeAfterKeyboardNextCloses", 1, false, false, true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace app_test
