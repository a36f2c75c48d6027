// The run log: what the process writes reaches both its outputs and the log file, whoever writes
// it; the folder keeps the newest logs; a log that cannot be started only warns.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/output_tee.hpp"
#include "logging/run_log.hpp"
#include "tests/logging/output_capture.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using logging_test::OutputCapture;
using logging_test::read_text;
using logging_test::TempFolder;
using namespace std::chrono_literals;

std::chrono::system_clock::time_point at(int seconds) {
  return std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 50) + std::chrono::seconds(seconds);
}

TEST(RunLog, EveryWriterReachesBothTheOutputsAndTheFile) {
  TempFolder folder;
  OutputCapture capture(folder.path());
  std::unique_ptr<RunLog> log = start_file_log(folder.path() / "run.log");
  ASSERT_NE(log, nullptr);
  std::cout << "iostream line" << std::endl;
  std::printf("stdio line\n");
  std::cerr << "error line" << std::endl;
  std::fprintf(stderr, "stdio error line\n");
  const char raw[] = "descriptor line\n";
  ASSERT_EQ(::write(STDERR_FILENO, raw, sizeof raw - 1), static_cast<ssize_t>(sizeof raw - 1));
  log.reset();
  std::cout << "after the log" << std::endl;
  capture.restore();

  const std::string logged = read_text(folder.path() / "run.log");
  for (const char* line : {"iostream line\n", "stdio line\n", "error line\n", "stdio error line\n", "descriptor line\n"}) {
    EXPECT_NE(logged.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(logged.find("after the log"), std::string::npos);
  EXPECT_EQ(capture.out(), "iostream line\nstdio line\nafter the log\n");
  EXPECT_EQ(capture.err(), "error line\nstdio error line\ndescriptor line\n");
}

TEST(RunLog, AChildHoldingTheOutputsDoesNotHoldUpTheEnd) {
  TempFolder folder;
  OutputCapture capture(folder.path());
  auto log = start_file_log(folder.path() / "run.log");
  ASSERT_NE(log, nullptr);
  // The child inherits descriptors 1 and 2, the tee's pipes, and keeps them until it is killed.
  pid_t child = -1;
  const char* argv[] = {"sleep", "600", nullptr};
  ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  std::cout << "before the end" << std::endl;
  log.reset();
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the child was still running when the log ended";
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
  capture.restore();
  EXPECT_NE(read_text(folder.path() / "run.log").find("before the end\n"), std::string::npos);
}

TEST(RunLog, TheFolderKeepsTheNewestLogsAndNothingElseIsTouched) {
  TempFolder folder;
  const fs::path logs = folder.path() / "logs";
  fs::create_directories(logs);
  std::set<std::string> older;
  for (int i = 0; i < 25; ++i) {
    const std::string name = run_log_name(at(i));
    std::ofstream(logs / name) << "run " << i;
    older.insert(name);
  }
  std::ofstream(logs / "notes.txt") << "the user's own file";
  OutputCapture capture(folder.path());
  auto log = start_run_log(logs, at(100));
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(log->file(), logs / run_log_name(at(100)));
  log.reset();
  capture.restore();

  std::set<std::string> left;
  for (const auto& item : fs::directory_iterator(logs)) left.insert(item.path().filename().string());
  std::set<std::string> expected(std::next(older.begin(), 6), older.end());  // the 19 newest older ones
  expected.insert(run_log_name(at(100)));
  expected.insert("notes.txt");
  EXPECT_EQ(left, expected);
  EXPECT_EQ(fs::status(logs).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(RunLog, TwoRunsOfOneMillisecondGetTwoFiles) {
  TempFolder folder;
  OutputCapture capture(folder.path());
  auto first = start_run_log(folder.path(), at(7));
  auto second = start_run_log(folder.path(), at(7));
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first->file(), second->file());
  second.reset();
  first.reset();
}

TEST(RunLog, NameSortsByStartAndReadsAsLocalTime) {
  const std::string name = run_log_name(at(0) + 42ms);
  EXPECT_EQ(name.size(), std::string("2026-12-16_09-06-52.123.log").size()) << name;
  EXPECT_TRUE(name.ends_with(".042.log")) << name;
  EXPECT_LT(run_log_name(at(59)), run_log_name(at(60)));
  EXPECT_LT(run_log_name(at(60)), run_log_name(at(3600 * 24 * 40)));
}

struct UnusableCase {
  std::string name;
  std::function<std::unique_ptr<RunLog>(const fs::path& folder)> start;
};

void PrintTo(const UnusableCase& c, std::ostream* out) { *out << c.name; }

class UnusableLog : public ::testing::TestWithParam<UnusableCase> {};

TEST_P(UnusableLog, WarnsOnceAndLeavesTheOutputsAlone) {
  TempFolder folder;
  std::ofstream(folder.path() / "plain-file") << "x";
  OutputCapture capture(folder.path());
  auto log = GetParam().start(folder.path());
  std::cout << "still printed" << std::endl;
  capture.restore();
  EXPECT_EQ(log, nullptr);
  EXPECT_EQ(capture.out(), "still printed\n");
  const std::string err = capture.err();
  EXPECT_TRUE(err.starts_with("Warning: no log is written (")) << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
}

INSTANTIATE_TEST_SUITE_P(
    Places, UnusableLog,
    ::testing::Values(
        UnusableCase{"FolderIsAFile", [](const fs::path& f) { return start_run_log(f / "plain-file" / "logs"); }},
        UnusableCase{"NoFolderAtAll", [](const fs::path&) { return start_run_log(std::nullopt); }},
        UnusableCase{"FileInAMissingFolder", [](const fs::path& f) { return start_file_log(f / "none" / "x.log"); }}),
    [](const auto& info) { return info.param.name; });

struct FolderCase {
  std::string name;
  std::optional<std::string> state_home;
  std::optional<std::string> home;
  std::optional<std::string> folder;
};

void PrintTo(const FolderCase& c, std::ostream* out) { *out << c.name; }

class LogFolder : public ::testing::TestWithParam<FolderCase> {
 protected:
  void SetUp() override { save("XDG_STATE_HOME"), save("HOME"); }
  void TearDown() override {
    for (const auto& [name, value] : m_saved) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1); else ::unsetenv(name.c_str());
    }
  }
  static void set(const char* name, const std::optional<std::string>& value) {
    if (value) ::setenv(name, value->c_str(), 1); else ::unsetenv(name);
  }

 private:
  void save(const char* name) {
    const char* value = std::getenv(name);
    m_saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

TEST_P(LogFolder, FollowsTheStateHome) {
  const FolderCase& c = GetParam();
  set("XDG_STATE_HOME", c.state_home);
  set("HOME", c.home);
  const auto folder = default_log_dir();
  if (c.folder) {
    ASSERT_TRUE(folder.has_value());
    EXPECT_EQ(folder->string(), *c.folder);
  } else {
    EXPECT_FALSE(folder.has_value());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Environment, LogFolder,
    ::testing::Values(FolderCase{"StateHome", "/srv/state", "/home/u", "/srv/state/korvex-updater/logs"},
                      FolderCase{"HomeWithoutStateHome", std::nullopt, "/home/u", "/home/u/.local/state/korvex-updater/logs"},
                      FolderCase{"RelativeStateHomeIgnored", "state", "/home/u", "/home/u/.local/state/korvex-updater/logs"},
                      FolderCase{"Neither", std::nullopt, std::nullopt, std::nullopt}),
    [](const auto& info) { return info.param.name; });

}  // namespace
