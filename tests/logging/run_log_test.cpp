// The run log: what the process writes reaches both its outputs unchanged and the log file, whoever
// writes it, each line of the file stamped and the header first; the folder keeps the newest logs;
// a log that cannot be started only warns.
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/log_lines.hpp"
#include "logging/output_tee.hpp"
#include "logging/run_log.hpp"
#include "tests/logging/output_capture.hpp"

// Checks a log that copies descriptors 1 and 2 into a file while the outputs still get the same
// bytes. The tests that start a log put OutputCapture over the outputs first, so that the log
// passes the bytes on to the capture's files; where the texts are compared, a running log is ended
// with reset() and the capture restored before the files are read. Other tests call
// LogLineStamper, the time texts and default_log_dir directly. TZ, HOME and XDG_STATE_HOME belong
// to the whole process, so a guard object and a fixture put them back after use.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using logging_test::OutputCapture;
using logging_test::read_text;
using logging_test::TempFolder;
using namespace std::chrono_literals;

// 2019-12-20 00:00:00 UTC and the given seconds.
std::chrono::system_clock::time_point at(int seconds) {
  // 50 years of 365 days are 18250 days from the clock's epoch, 1 January 1970. The 12 leap days
  // left out put the result 12 days before 1 January 2020, hence 20 December 2019.
  return std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 50) + std::chrono::seconds(seconds);
}

// The first two texts are expected, joined by a space, as the first line of the log, the third
// word for word after "Signing: ".
const LogHeader test_header{"korvex-test", "9.9", "web documents are not signed (this build has no catalogue key)"};

// The process's time zone for the test's lifetime (TZ, read again by tzset).
class TimeZone {
 public:
  // The old value is copied before setenv, which may invalidate the pointer that getenv gave.
  explicit TimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) m_saved = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~TimeZone() {
    if (m_saved) ::setenv("TZ", m_saved->c_str(), 1); else ::unsetenv("TZ");
    ::tzset();
  }
  TimeZone(const TimeZone&) = delete;
  TimeZone& operator=(const TimeZone&) = delete;

 private:
  // Has no value when TZ was not set at all. The destructor must tell this from a TZ set to an
  // empty text: the first is unset again, the second set again.
  std::optional<std::string> m_saved;
};

// getline drops the line ends and adds no empty line after a final one, so an unfinished last line
// of the log counts like the others.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Waits until the file holds the text, woken by each change of the file; false after 30 s without.
bool wait_for_text(const fs::path& file, const std::string& text) {
  // The watch is set before the first read of the file. In the other order a write falling between
  // the read and the watch would raise no event, and the wait could run into its timeout although
  // the text is there.
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ::inotify_add_watch(watch, file.c_str(), IN_MODIFY);
  bool found = read_text(file).find(text) != std::string::npos;
  pollfd changed{watch, POLLIN, 0};
  // poll gives 1 for a pending event, 0 after 30 s without one and -1 on an error; the last two
  // end the wait. The 30 s start again after each change.
  while (!found && ::poll(&changed, 1, 30000) == 1) {
    std::array<char, 4096> events;
    // Takes the pending events off the queue, so that the next poll sleeps until a new change
    // instead of returning at once. Their content does not matter, since the whole file is read
    // again.
    [[maybe_unused]] const auto ignored = ::read(watch, events.data(), events.size());
    found = read_text(file).find(text) != std::string::npos;
  }
  ::close(watch);
  return found;
}

const std::regex stamped_line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} .*)");

// The log of a run: its header first, stamped with the start, then every line of both outputs
// and of the log-only descriptor with the stamp of its first byte, while the outputs show exactly
// what was written.
TEST(RunLog, BeginsWithTheHeaderAndStampsEveryLineButTheOutputsShowThemAsWritten) {
  // POSIX writes the offset with the sign turned round: KVX-2 lies two hours east of UTC, so at(0)
  // is 02:00 in the expected stamps.
  const TimeZone zone("KVX-2");
  TempFolder folder;
  OutputCapture capture(folder.path());
  auto log = start_run_log(folder.path() / "logs", test_header, at(0));
  ASSERT_NE(log, nullptr);
  std::cout << "output line" << std::endl;
  std::cerr << "error line" << std::endl;
  const std::string first = "first piece, ";
  const std::string second = "second piece\n";
  // A bare write goes past the buffers of iostream and stdio, so this piece reaches the tee at
  // once and without a line end.
  ASSERT_EQ(::write(STDOUT_FILENO, first.data(), first.size()), static_cast<ssize_t>(first.size()));
  // The tee has read the first piece once the terminal shows it: the line of the other output
  // comes between the pieces and must not cut the line in the log.
  ASSERT_TRUE(wait_for_text(capture.out_file(), first));
  std::cerr << "between the pieces" << std::endl;
  ASSERT_EQ(::write(STDOUT_FILENO, second.data(), second.size()), static_cast<ssize_t>(second.size()));
  const std::string quiet = "for the log only\n";
  ASSERT_EQ(::write(log->log_only_descriptor(), quiet.data(), quiet.size()), static_cast<ssize_t>(quiet.size()));
  // Neither a line end nor a flush follows. The text must still come out on the output and in the
  // file when the log ends, although stdio may hold it until then.
  std::printf("unfinished");
  const fs::path file = log->file();
  // Ends the log while the capture is still in place, so that its last bytes land in the captured
  // files.
  log.reset();
  capture.restore();

  EXPECT_EQ(capture.out(), "output line\nfirst piece, second piece\nunfinished");
  EXPECT_EQ(capture.err(), "error line\nbetween the pieces\n");
  const std::vector<std::string> lines = lines_of(read_text(file));
  // The five header lines are indexed below, so a shorter log has to stop the test here.
  ASSERT_GE(lines.size(), 5u);
  const std::string start = "2019-12-20 02:00:00.000 ";
  EXPECT_EQ(lines[0], start + "korvex-test 9.9");
  EXPECT_EQ(lines[1], start + "Signing: web documents are not signed (this build has no catalogue key)");
  EXPECT_TRUE(lines[2].starts_with(start + "System: Linux ")) << lines[2];
  EXPECT_EQ(lines[3], start + "Time zone: KVX-2 (KVX, UTC+02:00)");
  EXPECT_EQ(lines[4], start + "Started: 2019-12-20 02:00:00.000 local time, 2019-12-20 00:00:00.000 UTC");
  // Lines of different descriptors may reach the file in another order than they were written. A
  // multiset ignores the order but still notices a line that is missing or doubled.
  std::multiset<std::string> written;
  for (std::size_t i = 5; i < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], stamped_line)) << lines[i];
    // A stamp with its space is 24 characters wide, the length of start, so this leaves the bare
    // line.
    written.insert(lines[i].substr(start.size()));
  }
  EXPECT_EQ(written, (std::multiset<std::string>{"output line", "error line", "first piece, second piece",
                                                  "between the pieces", "for the log only", "unfinished"}));
}

struct Piece {
  std::string bytes;
  int at_millisecond;
};

struct StampCase {
  std::string name;
  std::vector<Piece> pieces;
  std::string log;  // what the pieces and the final flush give, with "@N " for the stamp of N ms
};

void PrintTo(const StampCase& c, std::ostream* out) { *out << c.name; }

class LineStamps : public ::testing::TestWithParam<StampCase> {};

TEST_P(LineStamps, EveryLineGetsTheTimeOfItsFirstByte) {
  const TimeZone zone("UTC0");
  LogLineStamper stamper;
  std::string log;
  // One stamper takes the pieces in turn, because it has to remember between calls whether a line
  // is open. flush() then gives out what has no line end yet.
  for (const Piece& piece : GetParam().pieces) log += stamper.add(piece.bytes, at(0) + std::chrono::milliseconds(piece.at_millisecond));
  log += stamper.flush();
  std::string expected;
  // Turns the marks of the case into real stamps: "@5 first" becomes "2019-12-20 00:00:00.005
  // first". The mark includes the space behind the number, which is why one is added back. The
  // regex must outlive the iterator, which keeps a pointer to it.
  const std::regex mark(R"(@(\d+) )");
  std::sregex_iterator match(GetParam().log.begin(), GetParam().log.end(), mark);
  std::size_t copied = 0;
  for (; match != std::sregex_iterator(); ++match) {
    expected += GetParam().log.substr(copied, match->position() - copied);
    expected += local_time_text(at(0) + std::chrono::milliseconds(std::stoi((*match)[1]))) + " ";
    copied = match->position() + match->length();
  }
  expected += GetParam().log.substr(copied);
  EXPECT_EQ(log, expected);
}

// In ManyLinesInOneWrite the c comes at 7 ms and its line end at 8, yet the line keeps stamp 7. In
// the overlong case the first piece reaches held_line_limit without a line end; the y arriving at
// 4 ms still belongs to the line stamped 2 and gets no stamp, while z opens a line stamped 4.
INSTANTIATE_TEST_SUITE_P(
    Pieces, LineStamps,
    ::testing::Values(
        StampCase{"LineInTwoWrites", {{"first, ", 5}, {"second\n", 900}}, "@5 first, second\n"},
        StampCase{"ManyLinesInOneWrite", {{"a\nb\nc", 7}, {"\n", 8}}, "@7 a\n@7 b\n@7 c\n"},
        StampCase{"EmptyLinesAreLinesToo", {{"\n\n", 1}}, "@1 \n@1 \n"},
        StampCase{"UnfinishedLineEndsTheLog", {{"done\nhalf", 3}}, "@3 done\n@3 half"},
        StampCase{"OverlongLineIsLetThroughAndItsRestFollowsUnstamped",
                  {{std::string(LogLineStamper::held_line_limit, 'x'), 2}, {"y\nz\n", 4}},
                  "@2 " + std::string(LogLineStamper::held_line_limit, 'x') + "y\n@4 z\n"}),
    [](const auto& info) { return info.param.name; });

TEST(LogTime, MillisecondsAndTheZoneOfTheProcess) {
  // Three and a half hours west of UTC: midnight on the 20th is 20:30 on the 19th, so the date
  // changes too. The printed offset has the opposite sign to the one in TZ.
  const TimeZone zone("NST3:30");
  EXPECT_EQ(local_time_text(at(0) + std::chrono::milliseconds(42)), "2019-12-19 20:30:00.042");
  EXPECT_EQ(utc_time_text(at(0) + std::chrono::milliseconds(42)), "2019-12-20 00:00:00.042");
  EXPECT_EQ(time_zone_text(at(0)), "NST3:30 (NST, UTC-03:30)");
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
  // From here on the outputs bypass the log again: the next line must reach the captured output
  // but not the file.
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
  // Without file actions the child inherits the outputs, so the write ends of the pipes stay open
  // after the log has closed its own. A log that waited for end of file would hang in reset()
  // until the sleep is over.
  ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  std::cout << "before the end" << std::endl;
  log.reset();
  int status = 0;
  // With WNOHANG, 0 means that the child exists and has not ended.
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
  // 25 logs one second apart; the new run makes 26. The folder is to keep 20 of them, so the six
  // oldest go.
  for (int i = 0; i < 25; ++i) {
    const std::string name = run_log_name(at(i));
    std::ofstream(logs / name) << "run " << i;
    older.insert(name);
  }
  std::ofstream(logs / "notes.txt") << "the user's own file";
  OutputCapture capture(folder.path());
  auto log = start_run_log(logs, test_header, at(100));
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(log->file(), logs / run_log_name(at(100)));
  log.reset();
  capture.restore();

  std::set<std::string> left;
  for (const auto& item : fs::directory_iterator(logs)) left.insert(item.path().filename().string());
  // The names sort by start, so the first six in the set are those of at(0) to at(5).
  std::set<std::string> expected(std::next(older.begin(), 6), older.end());  // the 19 newest older ones
  expected.insert(run_log_name(at(100)));
  expected.insert("notes.txt");
  EXPECT_EQ(left, expected);
  // The folder existed before the run and was made with default permissions, so the start itself
  // has to narrow them to the owner.
  EXPECT_EQ(fs::status(logs).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(RunLog, TwoRunsOfOneMillisecondGetTwoFiles) {
  TempFolder folder;
  OutputCapture capture(folder.path());
  auto first = start_run_log(folder.path(), test_header, at(7));
  auto second = start_run_log(folder.path(), test_header, at(7));
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first->file(), second->file());
  // Ended in reverse order, because the second log was started on top of the first one's outputs.
  second.reset();
  first.reset();
}

TEST(RunLog, NameSortsByStartAndReadsAsLocalTime) {
  const std::string name = run_log_name(at(0) + 42ms);
  EXPECT_EQ(name.size(), std::string("2026-12-16_09-06-52.123.log").size()) << name;
  EXPECT_TRUE(name.ends_with(".042.log")) << name;
  EXPECT_LT(run_log_name(at(59)), run_log_name(at(60)));
  // 40 days later is late January 2020: the month number falls from 12 to 1, so the order holds
  // only with the year in front.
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
  // The first line end is the last character. An empty text would pass here, since both sides are
  // then npos; the check before this one catches that case.
  EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
}

// The places are a folder below a plain file, no folder at all, as when default_log_dir finds
// none, and a file whose folder is missing and is not to be created.
INSTANTIATE_TEST_SUITE_P(
    Places, UnusableLog,
    ::testing::Values(
        UnusableCase{"FolderIsAFile", [](const fs::path& f) { return start_run_log(f / "plain-file" / "logs", test_header); }},
        UnusableCase{"NoFolderAtAll", [](const fs::path&) { return start_run_log(std::nullopt, test_header); }},
        UnusableCase{"FileInAMissingFolder", [](const fs::path& f) { return start_file_log(f / "none" / "x.log"); }}),
    [](const auto& info) { return info.param.name; });

struct FolderCase {
  std::string name;
  std::optional<std::string> state_home;
  std::optional<std::string> home;
  std::optional<std::string> folder;
};

void PrintTo(const FolderCase& c, std::ostream* out) { *out << c.name; }

// Other tests share the process, so both variables are saved before a case changes them and put
// back afterwards, also when an ASSERT has ended the case early.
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

// An absolute XDG_STATE_HOME wins. Unset or relative, it gives way to .local/state below HOME, and
// without either variable there is no folder.
INSTANTIATE_TEST_SUITE_P(
    Environment, LogFolder,
    ::testing::Values(FolderCase{"StateHome", "/srv/state", "/home/u", "/srv/state/korvex-updater/logs"},
                      FolderCase{"HomeWithoutStateHome", std::nullopt, "/home/u", "/home/u/.local/state/korvex-updater/logs"},
                      FolderCase{"RelativeStateHomeIgnored", "state", "/home/u", "/home/u/.local/state/korvex-updater/logs"},
                      FolderCase{"Neither", std::nullopt, std::nullopt, std::nullopt}),
    [](const auto& info) { return info.param.name; });

}  // namespace
