#pragma once
// The update history: one row per firmware file written, by the wizard or by korvex-flash, in an
// SQLite database that several processes may write at once. A row is made when the file's run
// starts ("not finished") and completed when it ends, so a run that was killed leaves a row that
// says so.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct sqlite3;

namespace history_outcome {
inline constexpr const char* not_finished = "not finished";
inline constexpr const char* success = "success";
inline constexpr const char* failed = "failed";
inline constexpr const char* cancelled = "cancelled";
inline constexpr const char* not_confirmed = "not confirmed by read-back";
}  // namespace history_outcome

namespace history_program {
inline constexpr const char* updater = "korvex-updater";
inline constexpr const char* flash = "korvex-flash";
}  // namespace history_program

struct HistoryEntry {
  std::int64_t id = 0;          // given by the store
  std::string time;             // start, UTC, "2026-12-16T09:06:52Z"
  std::string program;          // history_program
  std::string model;            // the device model ("" when unknown)
  std::string device;           // the device key or host name
  std::string component;
  std::string version_before;   // the installed version before the run ("" when unknown)
  std::string version_chosen;   // the version written
  std::string file;             // the firmware file's name
  std::string md5;
  std::string sha256;
  std::string outcome = history_outcome::not_finished;
  std::string error;            // the error's text of a failed run
  std::int64_t duration_ms = 0; // from start to end; 0 while not finished

  bool operator==(const HistoryEntry&) const = default;
};

class HistoryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The history database file: "$XDG_DATA_HOME/korvex-updater/history.sqlite", else
// "~/.local/share/korvex-updater/history.sqlite"; nullopt when neither variable gives a folder.
std::optional<std::filesystem::path> default_history_file();

// The current time as a row's time text.
std::string history_time_now();

class HistoryStore {
 public:
  // The layout the program writes; older databases are migrated to it when opened.
  static constexpr int schema_version = 2;
  // How long a write waits for another process that holds the database.
  static constexpr std::chrono::milliseconds busy_timeout{10000};

  // Opens (and creates, with its folder) the database in WAL mode and migrates it. The folder is
  // a private one (open_private_folder, config/user_folders.hpp: mode 0700, refused when it is a
  // link, another user's or in a folder others can change); the database and its "-wal" and
  // "-shm" files have mode 0600, and are narrowed to it when they are wider. Raises HistoryError
  // when it cannot, when the database is a link, not a file or another user's, or when it was
  // written by a newer program (a higher version).
  explicit HistoryStore(const std::filesystem::path& file);
  ~HistoryStore();
  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;

  // Adds the row (its outcome as given, usually "not finished") and returns its id.
  std::int64_t add(const HistoryEntry& entry);
  // Completes a row: outcome, error text and duration.
  void complete(std::int64_t id, const std::string& outcome, const std::string& error, std::int64_t duration_ms);
  // Changes a completed row's outcome (a read-back that did not confirm it), with the reason.
  void set_outcome(std::int64_t id, const std::string& outcome, const std::string& error);
  // The rows, newest first; at most `limit` when given.
  std::vector<HistoryEntry> newest(std::optional<std::size_t> limit = std::nullopt) const;

  // The schema version of the open database.
  int version() const;

 private:
  void migrate();

  struct Closer {
    void operator()(sqlite3* db) const;
  };
  std::unique_ptr<sqlite3, Closer> m_db;
};
