#pragma once
// The history as a run writes it: rows begun when a file's run starts and ended when it ends.
// Nothing here may stop an update: when the database cannot be opened or written, one warning goes
// to standard error (once per recorder) and the rows are left out.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "history/history_store.hpp"

namespace history_text {
inline constexpr const char* not_written = "Warning: the update history is not written ({}); the update goes on";
inline constexpr const char* no_file = "neither XDG_DATA_HOME nor HOME is set";
}  // namespace history_text

// A row being written: its id (none when the history could not take it) and when it started.
struct HistoryRow {
  std::optional<std::int64_t> id;
  std::chrono::steady_clock::time_point started;
};

class HistoryRecorder {
 public:
  // The database is opened at the first row; nullopt: there is no place for it.
  explicit HistoryRecorder(std::optional<std::filesystem::path> file);
  ~HistoryRecorder();
  HistoryRecorder(const HistoryRecorder&) = delete;
  HistoryRecorder& operator=(const HistoryRecorder&) = delete;

  // Adds the row as "not finished", its time now when the entry has none.
  HistoryRow begin(HistoryEntry entry);
  // Completes the row with its outcome and the time since begin.
  void end(const HistoryRow& row, const std::string& outcome, const std::string& error = {});
  // Changes the outcome of a completed row.
  void change_outcome(const HistoryRow& row, const std::string& outcome, const std::string& error);

 private:
  HistoryStore* store();
  void warn(const std::string& reason);

  std::optional<std::filesystem::path> m_file;
  std::unique_ptr<HistoryStore> m_store;
  bool m_failed = false;
};
