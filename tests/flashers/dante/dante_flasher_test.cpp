// The Dante flasher end to end: busybox telnetd runs the module-shell simulator, whose netflash
// tools fetch the image from our TFTP server with real TFTP clients.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <tuple>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "devices/connection/connection.hpp"
#include "devices/probe_connection.hpp"
#include "flashers/dante/dante_flasher.hpp"
#include "flashers/flasher_factory.hpp"
#include "tests/flashers/dante/dante_module.hpp"
#include "tests/flashers/dante/tftp_rig.hpp"
#include "tests/flashers/progress_report.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/telnetd.hpp"

namespace {

using namespace std::chrono_literals;
using tftp_test::TempDir;
using State = IFlasher::State;

using flasher_test::ProgressReport;

using dante_test::Module;
using test_support::free_udp_port;
using test_support::udp_port_free;


std::unique_ptr<DanteFlasher> log_in(const Module& module, int tftp_port, const std::string& password = "secret",
                                     unsigned long timeout_ms = 3000) {
  return std::make_unique<DanteFlasher>("127.0.0.1", module.port(), "root", password, tftp_port, timeout_ms);
}

// module.dnt in the folder: `size` bytes of a pattern.
std::filesystem::path module_image(const TempDir& dir, std::size_t size = 1 << 20) {
  auto firmware = dir.path() / "module.dnt";
  tftp_test::write_pattern_file(firmware, size);
  return firmware;
}

struct UpdateCase {
  std::string name;
  std::string platform;
  std::string web_page;
  int expected_platform;
  std::string expected_web_version;
  std::string file_name;
  std::string expected_command;  // part of the command line the module read
  ProgressReport last;           // per mille 1000, size filled in by the test
  bool burst = false;            // the module prints phase ends and the programming in single writes
};
void PrintTo(const UpdateCase& c, std::ostream* out) { *out << c.name; }

class DanteUpdate : public testing::TestWithParam<UpdateCase> {};

TEST_P(DanteUpdate, ModuleFetchesTheImageAndReportsEndAsTheToolDoes) {
  const auto& c = GetParam();
  std::vector<std::string> options{"--platform", c.platform, "--web-page", c.web_page};
  if (c.burst) options.insert(options.end(), {"--burst", "--phase-delay", "0.3"});
  Module module(options);
  SKIP_WITHOUT(module);
  TempDir dir;
  const auto firmware = dir.path() / c.file_name;
  constexpr std::size_t size = 1 << 20;
  tftp_test::write_pattern_file(firmware, size, 7);
  const int tftp_port = free_udp_port();
  auto flasher = log_in(module, tftp_port);
  EXPECT_EQ(flasher->platform(), c.expected_platform);
  EXPECT_EQ(flasher->web_version(), c.expected_web_version);
  EXPECT_EQ(flasher->node_name(), "dante-node");
  std::vector<ProgressReport> reports;
  flasher->m_progress_callback = [&](State s, int p, int d, int t, bool cancellable) {
    reports.push_back({s, p, d, t, cancellable});
  };
  EXPECT_TRUE(flasher->flash(firmware.string(), CancelToken{}));
  EXPECT_EQ(tftp_test::md5_of_file(module.received()), tftp_test::md5_of_file(firmware));
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front(), (ProgressReport{State::Downloading, 0, 0, size, true}));
  ProgressReport last = c.last;
  last.done = last.total = size;
  EXPECT_EQ(reports.back(), last);
  EXPECT_THAT(reports, testing::Contains(testing::Field(&ProgressReport::state, State::Checking)));
  int previous = 0;
  for (const auto& r : reports) {
    EXPECT_GE(r.per_mille, previous);
    EXPECT_EQ(r.cancellable, r.state == State::Downloading || r.state == State::Checking);
    previous = r.per_mille;
  }
  EXPECT_TRUE(module.read_line_with("exit"));
  EXPECT_THAT(module.input(), testing::HasSubstr(fmt::format(fmt::runtime(c.expected_command), tftp_port, firmware.string())));
  EXPECT_TRUE(udp_port_free(tftp_port)) << "the TFTP server still holds its port";
}

INSTANTIATE_TEST_SUITE_P(
    Platforms, DanteUpdate,
    testing::Values(
        UpdateCase{"Brooklyn2Netflash3", "brooklyn2", "4.1", 0, "4.1", "module.dnt",
                   "netflash3 -p {} tftp://127.0.0.1/\"module.dnt\" dnt", {State::Done, 1000, 0, 0, false}},
        UpdateCase{"Armv7Netflash4", "armv7", "3.12", 1, "3.12", "module.dnt",
                   "netflash4 tftp://127.0.0.1:{} {} dnt", {State::Programming, 1000, 0, 0, false}},
        UpdateCase{"SkyeNetflash3WithoutWebVersion", "skye", "plain", 2, "", "module.dnt",
                   "netflash3 -p {} tftp://127.0.0.1/\"module.dnt\" dnt", {State::Done, 1000, 0, 0, false}},
        UpdateCase{"SkyeQuotedFileName", "skye", "missing", 2, "", "fw $(id) `x` \"q\\.dnt",
                   "tftp://127.0.0.1/\"fw%20%24%28id%29%20%60x%60%20%22q%5C.dnt\" dnt", {State::Done, 1000, 0, 0, false}},
        UpdateCase{"Armv7QuotedPath", "armv7", "missing", 1, "", "my fw;$(id).dnt",
                   "netflash4 tftp://127.0.0.1:{} \"", {State::Programming, 1000, 0, 0, false}},
        // "part_mask:" comes in the same piece as the end of the download, and the next piece (the
        // whole programming) is longer than what is left of the first one: neither may lose it.
        UpdateCase{"Armv7CheckInTheDownloadsLastPiece", "armv7", "3.12", 1, "3.12", "module.dnt",
                   "netflash4 tftp://127.0.0.1:{} {} dnt", {State::Programming, 1000, 0, 0, false}, true},
        UpdateCase{"Brooklyn2CheckInTheDownloadsLastPiece", "brooklyn2", "4.1", 0, "4.1", "module.dnt",
                   "netflash3 -p {} tftp://127.0.0.1/\"module.dnt\" dnt", {State::Done, 1000, 0, 0, false}, true}),
    [](const auto& info) { return info.param.name; });

TEST(DanteLogin, WrongPasswordIsRefusedWithoutNamingIt) {
  Module module({});
  SKIP_WITHOUT(module);
  try {
    log_in(module, free_udp_port(), "guess-me");
    FAIL() << "logged in";
  } catch (const IFlasher::Error& error) {
    EXPECT_STREQ(error.what(), "Initializing: Invalid password");
  }
}

TEST(DanteLogin, UnknownPlatformRunsIntoTheTimeOut) {
  Module module({"--platform", "unknown"});
  SKIP_WITHOUT(module);
  try {
    log_in(module, free_udp_port(), "secret", 1000);
    FAIL() << "identified";
  } catch (const IFlasher::Error& error) {
    EXPECT_STREQ(error.what(), "Initializing: timeout occurred");
  }
}

TEST(DanteUpdateStops, CancelDuringDownloadReturnsFalseAndLeavesTheShell) {
  Module module({"--platform", "skye", "--dot-delay", "0.05"});
  SKIP_WITHOUT(module);
  TempDir dir;
  const auto firmware = module_image(dir);
  const int tftp_port = free_udp_port();
  auto flasher = log_in(module, tftp_port);
  std::vector<ProgressReport> reports;
  CancelToken cancel;
  flasher->m_progress_callback = [&](State s, int p, int d, int t, bool c) {
    reports.push_back({s, p, d, t, c});
    if (s == State::Downloading && d > 0) cancel.request();
  };
  EXPECT_FALSE(flasher->flash(firmware.string(), cancel));
  EXPECT_TRUE(module.read_line_with("exit"));
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().state, State::Downloading);
  EXPECT_TRUE(udp_port_free(tftp_port));
}

// Runs that fail say why in the phase the user was shown, and free the TFTP port.
struct FailureCase {
  std::string name;
  std::vector<std::string> options;
  std::string expected;  // regular expression for the whole error text
  std::chrono::milliseconds programming_within = programming_limit;
};
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class DanteUpdateFails : public testing::TestWithParam<FailureCase> {};

TEST_P(DanteUpdateFails, WithTheCauseInThePhaseShown) {
  const auto& c = GetParam();
  Module module(c.options);
  SKIP_WITHOUT(module);
  TempDir dir;
  const auto firmware = module_image(dir);
  const int tftp_port = free_udp_port();
  auto flasher = log_in(module, tftp_port);
  flasher->set_programming_limit(c.programming_within);
  try {
    flasher->flash(firmware.string(), CancelToken{});
    FAIL() << "no error";
  } catch (const IFlasher::Error& error) {
    EXPECT_THAT(error.what(), testing::MatchesRegex(c.expected));
  }
  EXPECT_TRUE(udp_port_free(tftp_port));
}

INSTANTIATE_TEST_SUITE_P(
    Causes, DanteUpdateFails,
    testing::Values(
        FailureCase{"ConnectionDroppedWhileProgramming",
                    {"--platform", "armv7", "--drop-during-programming", "--program-delay", "0.02"},
                    "Programming: connection has been closed\\."},
        // The prompt comes back either way: only the tool's exit status tells a failed write.
        FailureCase{"FlashWriteFailsOnNetflash4",
                    {"--platform", "armv7", "--fail-write"},
                    "Programming: netflash: error writing flash: Input/output error \\(netflash exit status 1\\)"},
        FailureCase{"FlashWriteFailsOnNetflash3",
                    {"--platform", "brooklyn2", "--fail-write"},
                    "Programming: netflash: error writing flash: Input/output error \\(netflash exit status 1\\)"},
        // The module's client stops answering: the telnet wait runs out first, the transfer's
        // failure on the server's thread is the cause the user reads.
        FailureCase{"ClientStopsAnsweringMidDownload",
                    {"--platform", "skye", "--stall-download", "262144"},
                    "Downloading: TFTP transfer to 127\\.0\\.0\\.1:[0-9]+ unfinished: block [0-9]+ sent [0-9]+ times "
                    "without an acknowledgement"},
        // The module's tool gives up and its shell prompt returns: the run ends there with the
        // module's reason, not at the time-out.
        FailureCase{"ModuleReportsTheServersTftpError",
                    {"--platform", "brooklyn2", "--fetch-name", "other.dnt"},
                    "Downloading: the module reported: TFTP error 1: other\\.dnt cannot be found"},
        FailureCase{"ModuleBackAtItsPromptInsteadOfChecking",
                    {"--platform", "armv7", "--fetch-name", "other.dnt"},
                    "Checking: the module reported: 0 bytes transferred"},
        // Programming ends at its bound even while the module keeps printing progress.
        FailureCase{"ProgrammingOutlastsItsBoundWhileTheModulePrints",
                    {"--platform", "armv7", "--program-delay", "0.2"},
                    "Programming: the module did not finish programming within 0\\.025 minutes \\(its last line: "
                    "Writing file to flash\\); do not power it off, wait and retry",
                    1500ms}),
    [](const auto& info) { return info.param.name; });

// The silence of a slow flash (an erase of the whole chip) is longer than the connection's
// time-out; programming waits it out and the run succeeds. A second flash of the same flasher
// fails cleanly: the session was closed by the first, and nothing of its server runs again.
TEST(DanteProgramming, OutlastsTheWaitTimeOutAndASecondFlashFailsCleanly) {
  Module module({"--platform", "skye", "--program-pause", "2.5"});
  SKIP_WITHOUT(module);
  TempDir dir;
  const auto firmware = module_image(dir);
  const int tftp_port = free_udp_port();
  auto flasher = log_in(module, tftp_port, "secret", 1000);
  EXPECT_TRUE(flasher->flash(firmware.string(), CancelToken{}));
  EXPECT_EQ(tftp_test::md5_of_file(module.received()), tftp_test::md5_of_file(firmware));
  EXPECT_TRUE(module.read_line_with("echo \"netflash status\" $?"));
  EXPECT_THROW(flasher->flash(firmware.string(), CancelToken{}), IFlasher::Error);
  EXPECT_TRUE(udp_port_free(tftp_port));
}

// A module on a network that loses 3 % of UDP datagrams: every lost block or acknowledgement is
// made good by a repeat, and the module receives the exact file.
TEST(DanteLossyNetwork, TheUpdateDeliversTheExactFile) {
  test_support::NetnsNetwork network(0);
  if (!network.available() || !network.lose_udp(network.query_namespace(), 3)) {
    GTEST_SKIP() << network.unavailable_reason();
  }
  // The module (telnetd and its TFTP client) and our server thread are born inside.
  const test_support::ThreadNamespace inside(network.query_namespace());
  Module module({"--platform", "skye"});
  SKIP_WITHOUT(module);
  TempDir dir;
  const auto firmware = module_image(dir);
  const int tftp_port = free_udp_port();
  auto flasher = log_in(module, tftp_port, "secret", 20000);
  EXPECT_TRUE(flasher->flash(firmware.string(), CancelToken{}));
  EXPECT_EQ(tftp_test::md5_of_file(module.received()), tftp_test::md5_of_file(firmware));
}

// A cancel made while the module checks the image (silent for 30 s) ends the run at once, not once
// "part_mask:" comes.
TEST(DanteUpdateStops, CancelWhileTheModuleIsSilentEndsTheWaitAtOnce) {
  Module module({"--platform", "skye", "--phase-delay", "30"});
  SKIP_WITHOUT(module);
  TempDir dir;
  const auto firmware = module_image(dir, 1 << 18);
  const int tftp_port = free_udp_port();
  auto flasher = log_in(module, tftp_port, "secret", 60000);
  CancelToken cancel;
  std::chrono::steady_clock::time_point requested;
  flasher->m_progress_callback = [&](State s, int, int, int, bool) {
    if (s == State::Checking && !cancel.requested()) {
      requested = std::chrono::steady_clock::now();
      cancel.request();
    }
  };
  EXPECT_FALSE(flasher->flash(firmware.string(), cancel));
  EXPECT_LT(std::chrono::steady_clock::now() - requested, 10s) << "the wait ran on after the cancel";
  EXPECT_TRUE(module.read_line_with("exit"));
  EXPECT_TRUE(udp_port_free(tftp_port));
}

TEST(DanteUpdateStops, ControlBytesEmptyFileAndTakenPortFailBeforeTheModuleIsAsked) {
  Module module({"--platform", "skye"});
  SKIP_WITHOUT(module);
  TempDir dir;
  const auto empty = dir.path() / "empty.dnt";
  tftp_test::write_pattern_file(empty, 0);
  const auto firmware = module_image(dir, 4096);
  const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &size);
  const int taken = ntohs(address.sin_port);
  auto flasher = log_in(module, taken);
  // Nothing has been reported yet: all name the run's start. The module's line editor would act on
  // a control byte (^U, ^W, DEL, ESC) and undo the quoting.
  for (const std::string path : {"/tmp/fw\x15.dnt", "/tmp/fw\x7f.dnt", "/tmp/fw\x1b[A.dnt", "/tmp/fw\n.dnt"}) {
    try {
      flasher->flash(path, CancelToken{});
      FAIL() << "path sent";
    } catch (const IFlasher::Error& error) {
      EXPECT_THAT(error.what(), testing::MatchesRegex("Initializing: The firmware path /tmp/fw\\\\x[0-9A-F]{2}.* holds a "
                                                      "control character and cannot be sent to the module"));
    }
  }
  try {
    flasher->flash(empty.string(), CancelToken{});
    FAIL() << "empty file sent";
  } catch (const IFlasher::Error& error) {
    EXPECT_EQ(error.what(), fmt::format("Initializing: The firmware file {} is empty", empty.string()));
  }
  try {
    flasher->flash(firmware.string(), CancelToken{});
    FAIL() << "port was bound twice";
  } catch (const IFlasher::Error& error) {
    EXPECT_THAT(error.what(), testing::StartsWith(fmt::format("Initializing: Cannot start the TFTP server on UDP port {}: ", taken)));
  }
  ::close(holder);
  std::this_thread::sleep_for(100ms);
  EXPECT_THAT(module.input(), testing::Not(testing::HasSubstr("netflash")));
}

TEST(DanteFactory, BuildsTheFlasherFromParamsAndMasksThePassword) {
  Module module({"--platform", "brooklyn2", "--password", "p4ss-w0rd"});
  SKIP_WITHOUT(module);
  nlohmann::json connection = {
      {"id", "dante-telnet-flash"},
      {"params", {{"hostname", "127.0.0.1"}, {"port", std::to_string(module.port())}, {"username", "root"},
                  {"password", "p4ss-w0rd"}, {"tftp_port", free_udp_port()}, {"timeout", "3000"}}}};
  testing::internal::CaptureStdout();
  std::unique_ptr<IFlasher> flasher;
  EXPECT_NO_THROW(flasher = make_flasher(connection, {{"method", "danteflasher"}}));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(dynamic_cast<DanteFlasher*>(flasher.get()), nullptr);
  EXPECT_THAT(out, testing::Not(testing::HasSubstr("p4ss-w0rd")));
  connection["params"]["timeout"] = 3000;
  testing::internal::CaptureStdout();
  EXPECT_THROW(make_flasher(connection, {{"method", "danteflasher"}}), ConnectionParamError);
  testing::internal::GetCapturedStdout();
}

TEST(DanteProbe, LoginDecidesTheConnectionCheck) {
  Module module({"--platform", "skye"});
  SKIP_WITHOUT(module);
  nlohmann::json description = {
      {"id", "dante-telnet-flash"},
      {"params", {{"hostname", "127.0.0.1"}, {"port", module.port()}, {"username", "root"}, {"password", "secret"},
                  {"tftp_port", "69"}, {"timeout", "3000"}}}};
  EXPECT_TRUE(probe_connection(description, 1000));
  description["params"]["password"] = "wrong";
  EXPECT_FALSE(probe_connection(description, 1000));
  description["params"]["port"] = test_support::free_tcp_port();
  EXPECT_FALSE(probe_connection(description, 1000));
}

TEST(ShellWords, FirmwarePathsCannotRunCommandsOnTheModule) {
  EXPECT_FALSE(has_control_byte("/data/fw/module 1.2 (é).dnt"));
  for (const char c : {'\x01', '\x08', '\t', '\n', '\r', '\x15', '\x17', '\x1b', '\x1f', '\x7f'}) {
    EXPECT_TRUE(has_control_byte(std::string("/data/fw") + c + ".dnt")) << static_cast<int>(c);
  }
  EXPECT_EQ(url_segment("module_1.2-x~.dnt"), "module_1.2-x~.dnt");
  EXPECT_EQ(url_segment("my fw#1?%/\"é\".dnt"), "my%20fw%231%3F%25%2F%22%C3%A9%22.dnt");
  EXPECT_EQ(shell_quoted("module.dnt"), "\"module.dnt\"");
  EXPECT_EQ(shell_quoted("a\"b\\c$d`e"), "\"a\\\"b\\\\c\\$d\\`e\"");
  EXPECT_EQ(shell_word("/data/fw/module_1.2+3-x.dnt"), "/data/fw/module_1.2+3-x.dnt");
  EXPECT_EQ(shell_word("/tmp/my fw;$(reboot).dnt"), "\"/tmp/my fw;\\$(reboot).dnt\"");
}

}  // namespace
