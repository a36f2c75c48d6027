#pragma once
// The log of one run of a program: a copy of its standard output and standard error in a file. The
// updater keeps one file per run in the user's log folder, named by the time it started, and only
// the newest few; korvex-flash writes one only to the file it is given. Nothing here may stop an
// update: a log that cannot be started gives one warning on standard error and the program goes on.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "logging/log_header.hpp"

class OutputTee;

namespace log_text {
inline constexpr const char* cannot_start = "Warning: no log is written ({}: {}); the program goes on without it";
inline constexpr const char* no_folder = "neither XDG_STATE_HOME nor HOME is set";
}  // namespace log_text

// How many run logs the log folder keeps, the new one included.
inline constexpr std::size_t kept_run_logs = 20;

// "$XDG_STATE_HOME/korvex-updater/logs", else "~/.local/state/korvex-updater/logs"; nullopt when
// neither variable gives a folder.
std::optional<std::filesystem::path> default_log_dir();

// The file name of a run log started at that time, in local time: "2026-12-16_09-06-52.123.log".
// Names sort in the order the runs started.
std::string run_log_name(std::chrono::system_clock::time_point started);

// Removes the oldest run logs of the folder (files named as run_log_name makes them) until at
// most `keep` are left. Other files are not touched.
void prune_run_logs(const std::filesystem::path& folder, std::size_t keep);

// A running log: standard output and standard error are copied into `file` until it is destroyed.
class RunLog {
 public:
  RunLog(std::filesystem::path file, std::unique_ptr<OutputTee> tee);
  ~RunLog();
  RunLog(const RunLog&) = delete;
  RunLog& operator=(const RunLog&) = delete;

  const std::filesystem::path& file() const { return m_file; }
  // Lines written here reach the log file only (OutputTee::log_only_descriptor).
  int log_only_descriptor() const;

 private:
  std::filesystem::path m_file;
  std::unique_ptr<OutputTee> m_tee;
};

// A new run log in the folder (made with mode 0700 when missing), the older ones pruned to
// kept_run_logs; it begins with the header (log_header_text) of the run started then. Null, after
// one warning on standard error, when it cannot be started.
std::unique_ptr<RunLog> start_run_log(const std::optional<std::filesystem::path>& folder, const LogHeader& header,
                                      std::chrono::system_clock::time_point started = std::chrono::system_clock::now());

// A log into the given file (created, or emptied; mode 0600 when new), beginning with the header;
// a header without program gives the system's lines only. Null, after one warning on standard
// error, when it cannot be started.
std::unique_ptr<RunLog> start_file_log(const std::filesystem::path& file, const LogHeader& header = {});
