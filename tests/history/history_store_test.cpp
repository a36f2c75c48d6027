// The update history: rows begun and completed, newest first, a database of the first layout
// migrated, one of a newer program refused, writers in parallel, a history that cannot be written
// only warning, and its files private to the user.
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "history/history_recorder.hpp"
#include "history/history_store.hpp"
#include "history/history_text.hpp"
#include "tests/logging/output_capture.hpp"
#include "tests/support/another_user.hpp"

namespace {

namespace fs = std::filesystem;
using logging_test::OutputCapture;
using logging_test::TempFolder;

// Fills in what is known before an update runs. The id, outcome, error and duration keep their
// defaults until the store or a test sets them. The component also names the file, so "fpga" gives
// "fpga.bin" and rows can be told apart by either field.
HistoryEntry sample_entry(const std::string& component) {
  HistoryEntry e;
  e.time = "2026-12-16T09:06:52Z";
  e.program = history_program::updater;
  e.model = "KVX-100";
  e.device = "1-2.3";
  e.component = component;
  e.version_before = "1.2.0";
  e.version_chosen = "1.3.0";
  e.file = component + ".bin";
  e.md5 = "d41d8cd98f00b204e9800998ecf8427e";
  e.sha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  return e;
}

// Runs SQL on the database file outside the store, as another program would.
void run_sql(const fs::path& file, const std::string& sql) {
  // The ASSERT macros return from this helper only, not from the calling test, which runs on after
  // a failure here.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  const int result = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  // The message is copied and then freed, and the database closed, before the result is asserted,
  // because a failing ASSERT returns at once and would leak both. SQLite leaves the pointer null
  // on success, hence the empty text.
  const std::string text = message ? message : "";
  sqlite3_free(message);
  sqlite3_close(db);
  ASSERT_EQ(result, SQLITE_OK) << text;
}

TEST(HistoryStore, RowsAreBegunCompletedAndReadNewestFirst) {
  TempFolder folder;
  // The folder "sub" is not created here, so opening the store has to make it.
  HistoryStore store(folder.path() / "sub" / "history.sqlite");
  const auto first = store.add(sample_entry("fpga"));
  const auto second = store.add(sample_entry("stm32"));
  store.complete(first, history_outcome::success, "", 1234);
  store.complete(second, history_outcome::failed, "Verify failed", 56);
  // A second verdict on a row already completed: it replaces the outcome and the error, while the
  // 1234 ms from complete() have to survive, as the comparison of the whole row below checks.
  store.set_outcome(first, history_outcome::not_confirmed, "the device reports 1.2.0");

  const auto rows = store.newest();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, second);
  EXPECT_EQ(rows[0].outcome, "failed");
  EXPECT_EQ(rows[0].error, "Verify failed");
  // Built from the same sample and compared as a whole, so a field lost or swapped on its way
  // through the database fails the test. The outcome is spelled out as text to pin what is stored,
  // not just the name of the constant.
  HistoryEntry expected = sample_entry("fpga");
  expected.id = first;
  expected.outcome = "not confirmed by read-back";
  expected.error = "the device reports 1.2.0";
  expected.duration_ms = 1234;
  EXPECT_EQ(rows[1], expected);
  ASSERT_EQ(store.newest(1).size(), 1u);
  EXPECT_EQ(store.newest(1).front().id, second);
  EXPECT_EQ(store.version(), HistoryStore::schema_version);
}

TEST(HistoryStore, ADatabaseOfTheFirstLayoutIsMigratedWithItsRows) {
  TempFolder folder;
  const fs::path file = folder.path() / "history.sqlite";
  // This layout has no sha256 column and says so with user_version 1. The INSERT leaves out device
  // and error too, which take their column defaults.
  run_sql(file,
          "CREATE TABLE updates (id INTEGER PRIMARY KEY AUTOINCREMENT, time TEXT NOT NULL, program TEXT NOT NULL,"
          " model TEXT NOT NULL DEFAULT '', device TEXT NOT NULL DEFAULT '', component TEXT NOT NULL DEFAULT '',"
          " version_before TEXT NOT NULL DEFAULT '', version_chosen TEXT NOT NULL DEFAULT '',"
          " file TEXT NOT NULL DEFAULT '', md5 TEXT NOT NULL DEFAULT '', outcome TEXT NOT NULL,"
          " error TEXT NOT NULL DEFAULT '', duration_ms INTEGER NOT NULL DEFAULT 0);"
          "INSERT INTO updates (time, program, model, component, version_chosen, file, md5, outcome, duration_ms)"
          " VALUES ('2025-01-02T03:04:05Z', 'korvex-flash', 'KVX-1', 'fpga', '1.0', 'a.bin', 'abc', 'success', 900);"
          "PRAGMA user_version = 1;");
  HistoryStore store(file);
  EXPECT_EQ(store.version(), HistoryStore::schema_version);
  // Writing after the migration shows that the new column takes values. The new row comes first,
  // so the migrated one is rows[1].
  store.add(sample_entry("stm32"));
  const auto rows = store.newest();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].time, "2025-01-02T03:04:05Z");
  EXPECT_EQ(rows[1].md5, "abc");
  // A row older than the column reads back with an empty digest, not an error.
  EXPECT_EQ(rows[1].sha256, "");
  EXPECT_EQ(rows[1].duration_ms, 900);
  EXPECT_EQ(rows[0].sha256, sample_entry("stm32").sha256);
}

TEST(HistoryStore, ADatabaseOfANewerProgramIsRefusedUntouched) {
  TempFolder folder;
  const fs::path file = folder.path() / "history.sqlite";
  // The version number alone has to decide: 9 is above the 2 this program knows, and there is no
  // updates table to fall back on.
  run_sql(file, "CREATE TABLE later (x); PRAGMA user_version = 9;");
  try {
    HistoryStore store(file);
    // FAIL records the failure and returns from the test, so the handler below sees only what the
    // constructor throws.
    FAIL() << "opened";
  } catch (const HistoryError& error) {
    EXPECT_NE(std::string(error.what()).find("newer program (layout 9, this program knows 2)"), std::string::npos)
        << error.what();
  }
}

TEST(HistoryStore, WritersOnSeparateConnectionsAllLand) {
  TempFolder folder;
  const fs::path file = folder.path() / "history.sqlite";
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    // The loop counter is captured by value, since it changes while the thread runs. The path can
    // be taken by reference because every thread is joined before it goes out of scope.
    writers.emplace_back([&file, w] {
      HistoryRecorder recorder(file);
      for (int i = 0; i < 10; ++i) {
        const HistoryRow row = recorder.begin(sample_entry(fmt::format("w{}-{}", w, i)));
        recorder.end(row, history_outcome::success);
      }
    });
  }
  // Joining first means that all 40 rows are begun and ended before the history is read;
  // destroying a thread that is still joinable would also end the program.
  for (auto& writer : writers) writer.join();
  // The threads interleave in no fixed order, so the names are looked up in a set, from w0-0 to
  // w3-9, rather than compared by position.
  std::set<std::string> components;
  for (const auto& row : HistoryStore(file).newest()) {
    EXPECT_EQ(row.outcome, "success") << row.component;
    components.insert(row.component);
  }
  for (int w = 0; w < 4; ++w) {
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(components.contains(fmt::format("w{}-{}", w, i)));
  }
}

TEST(HistoryRecorder, AHistoryThatCannotBeWrittenWarnsOnceAndGoesOn) {
  TempFolder folder;
  // A plain file stands where a folder is needed. Unlike removed permissions, this stops root as
  // well.
  std::ofstream(folder.path() / "plain-file") << "x";
  // Capturing starts before the recorder is made, so a warning from its constructor counts too. It
  // is restored before the first check, which lets failure messages reach the real output.
  OutputCapture capture(folder.path());
  HistoryRecorder recorder(folder.path() / "plain-file" / "history.sqlite");
  const HistoryRow first = recorder.begin(sample_entry("fpga"));
  // A row without an id has to be accepted here without an exception, so a caller need not check
  // whether the history works.
  recorder.end(first, history_outcome::success);
  const HistoryRow second = recorder.begin(sample_entry("stm32"));
  capture.restore();
  EXPECT_FALSE(first.id.has_value());
  EXPECT_FALSE(second.id.has_value());
  const std::string err = capture.err();
  EXPECT_TRUE(err.starts_with("Warning: the update history is not written (")) << err;
  // The first line feed must also be the last character, so the second begin() added no further
  // warning. With empty text both sides would equal npos; the check above rules that out.
  EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
}

// The permission bits of a file or folder, not following a link.
unsigned mode_of(const fs::path& path) {
  // A path that cannot be examined gives 0, which matches none of the expected modes.
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  // Drops the file type and keeps the permission, set-id and sticky bits: 0100600 becomes 0600.
  return info.st_mode & 07777;
}

// The history holds device keys, host names and error texts: only its user may read it, also its
// WAL files, which SQLite makes with the database's mode.
TEST(HistoryFiles, AreMadeForTheUserAlone) {
  TempFolder folder;
  const fs::path dir = folder.path() / "share" / "korvex-updater";
  // The store stays open during the checks, because SQLite removes the WAL files when the last
  // connection closes.
  HistoryStore store(dir / "history.sqlite");
  store.add(sample_entry("fpga"));
  EXPECT_EQ(mode_of(dir), 0700u);
  for (const char* name : {"history.sqlite", "history.sqlite-wal", "history.sqlite-shm"}) {
    ASSERT_TRUE(fs::exists(dir / name)) << name;
    EXPECT_EQ(mode_of(dir / name), 0600u) << name;
  }
}

// Earlier versions made the folder 0755 and the files 0644. They are the user's own, in the user's
// own folder, so they are narrowed rather than refused; the rows stay.
TEST(HistoryFiles, WiderFilesOfAnEarlierVersionAreNarrowed) {
  TempFolder folder;
  const fs::path dir = folder.path() / "korvex-updater";
  const fs::path file = dir / "history.sqlite";
  fs::create_directories(dir);
  // This temporary store closes at the end of the statement, leaving a database with the current
  // layout and one row.
  HistoryStore(file).add(sample_entry("fpga"));
  // Another connection keeps the WAL files there while the store opens.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "PRAGMA journal_mode = WAL; INSERT INTO updates (time, program, outcome) VALUES ('t', 'p', 'o');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  const std::vector<fs::path> files{file, dir / "history.sqlite-wal", dir / "history.sqlite-shm"};
  fs::permissions(dir, static_cast<fs::perms>(0755));
  // Set only after the insert above has made the WAL files. 0666 goes beyond 0644, so write
  // permission for others has to be taken away as well.
  for (const fs::path& f : files) fs::permissions(f, static_cast<fs::perms>(0666));

  const HistoryStore reopened(file);
  // One row came from the store and one from the other connection, so narrowing the modes must not
  // lose what is in the WAL file.
  EXPECT_EQ(reopened.newest().size(), 2u);
  // The reopened store still holds the database, so the WAL files remain for the mode checks.
  sqlite3_close(other);
  EXPECT_EQ(mode_of(dir), 0700u);
  for (const fs::path& f : files) EXPECT_EQ(mode_of(f), 0600u) << f;
}

struct UnsafeCase {
  // Becomes the end of the test's name, so it must be unique and made of letters and digits.
  std::string name;
  // Prepares what lies below the scratch folder; returns the database file to open.
  std::function<fs::path(const fs::path& root)> prepare;
  bool names_the_folder;  // else the database file
  std::string reason;     // after "<subject> <path> "; "%ABOVE%" stands for the folder above the history's
};

// Found by GoogleTest through the argument's namespace; without it a failing case would be shown
// as raw bytes.
void PrintTo(const UnsafeCase& c, std::ostream* out) { *out << c.name; }

class UnsafeHistory : public ::testing::TestWithParam<UnsafeCase> {};

// Refused as the download cache refuses its folder: nothing is read or written through a link or
// in what another user owns or could swap (the cases with another user are skipped unless root).
TEST_P(UnsafeHistory, IsRefusedWithItsReasonAndNothingIsWritten) {
  const UnsafeCase& c = GetParam();
  TempFolder folder;
  std::optional<fs::path> file;
  try {
    file = c.prepare(folder.path());
  } catch (const fs::filesystem_error& error) {
    // Any filesystem error while preparing, a failed mkfifo included, skips the case instead of
    // failing it.
    GTEST_SKIP() << error.what();
  }
  const std::string subject = c.names_the_folder ? "The folder of the update history " + file->parent_path().string()
                                                 : "The update history " + file->string();
  std::string reason = c.reason;
  if (const auto above = reason.find("%ABOVE%"); above != std::string::npos) {
    // The 7 is the length of "%ABOVE%". For root/open/korvex-updater/history.sqlite, going up
    // twice gives root/open, a path known only at run time because the scratch folder is
    // temporary.
    reason.replace(above, 7, file->parent_path().parent_path().string());
  }
  try {
    HistoryStore store(*file);
    FAIL() << "opened";
  } catch (const HistoryError& error) {
    EXPECT_EQ(error.what(), subject + " " + reason);
  }
  EXPECT_FALSE(fs::exists(folder.path() / "elsewhere" / "history.sqlite")) << "written through the link";
  // Only the case with a linked database makes this target. It starts empty, so any size above 0
  // means that something was written through the link.
  if (fs::exists(folder.path() / "elsewhere" / "target")) {
    EXPECT_EQ(fs::file_size(folder.path() / "elsewhere" / "target"), 0u) << "written through the link";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Places, UnsafeHistory,
    ::testing::Values(
        UnsafeCase{"FolderIsASymbolicLink",
                   [](const fs::path& root) {
                     fs::create_directories(root / "elsewhere");
                     fs::create_directory_symlink(root / "elsewhere", root / "korvex-updater");
                     return root / "korvex-updater" / "history.sqlite";
                   },
                   true, "is a symbolic link"},
        UnsafeCase{"FolderOfAnotherUser",
                   [](const fs::path& root) {
                     fs::create_directories(root / "korvex-updater");
                     // The database itself is not made, so the refusal has to come from the
                     // folder's owner.
                     return test_support::given_away(root / "korvex-updater") / "history.sqlite";
                   },
                   true, "belongs to another user"},
        UnsafeCase{"FolderInAFolderEveryoneCanWrite",
                   [](const fs::path& root) {
                     fs::create_directories(root / "open");
                     fs::permissions(root / "open", fs::perms::all);
                     // The history's own folder does not exist yet, so the check has to look at
                     // the folder above it.
                     return root / "open" / "korvex-updater" / "history.sqlite";
                   },
                   true, "lies in %ABOVE%, which other users can change"},
        UnsafeCase{"DatabaseIsASymbolicLink",
                   [](const fs::path& root) {
                     fs::create_directories(root / "elsewhere");
                     fs::create_directories(root / "korvex-updater");
                     // SQLite accepts an empty file as a new database, so following the link would
                     // succeed and leave a trace in the target.
                     std::ofstream(root / "elsewhere" / "target").flush();
                     fs::create_symlink(root / "elsewhere" / "target", root / "korvex-updater" / "history.sqlite");
                     return root / "korvex-updater" / "history.sqlite";
                   },
                   false, "is a symbolic link"},
        UnsafeCase{"DatabaseIsAPipe",
                   [](const fs::path& root) {
                     fs::create_directories(root / "korvex-updater");
                     const fs::path file = root / "korvex-updater" / "history.sqlite";
                     if (::mkfifo(file.c_str(), 0600) != 0) throw fs::filesystem_error("mkfifo", file, std::error_code());
                     return file;
                   },
                   false, "is not a file"},
        UnsafeCase{"DatabaseOfAnotherUser",
                   [](const fs::path& root) {
                     fs::create_directories(root / "korvex-updater");
                     // Here the folder stays the user's own and only the file changes hands, so
                     // checking the folder alone would not be enough.
                     std::ofstream(root / "korvex-updater" / "history.sqlite").flush();
                     return test_support::given_away(root / "korvex-updater" / "history.sqlite");
                   },
                   false, "belongs to another user"}),
    [](const auto& info) { return info.param.name; });

TEST(HistoryText, JsonKeepsEveryFieldAndTheTableMarksTheResult) {
  HistoryEntry entry = sample_entry("fpga");
  entry.id = 7;
  entry.outcome = history_outcome::failed;
  entry.error = "Verify failed";
  entry.duration_ms = 2500;
  // Goes through dumped and parsed text, not just the JSON object, so the escaping and number
  // formats are covered as well.
  EXPECT_EQ(history_entry_from_json(nlohmann::json::parse(history_json(entry).dump())), entry);
  const std::string table = history_table({entry});
  EXPECT_TRUE(table.starts_with("Time ")) << table;
  EXPECT_NE(table.find("1.2.0 -> 1.3.0"), std::string::npos) << table;
  EXPECT_NE(table.find("failed: Verify failed"), std::string::npos) << table;
  // 2500 ms is shown as 2.5 seconds, and the line feed pins the duration as the last column.
  EXPECT_NE(table.find("2.5\n"), std::string::npos) << table;
  // An empty history gives a sentence instead of a header with no rows.
  EXPECT_EQ(history_table({}), "No updates recorded.\n");
}

}  // namespace
