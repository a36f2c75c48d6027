/*
 * Starts the log of one run and hands back a RunLog that owns it, or null after one warning when
 * that fails. Both entry points take the same path: open_new gets a descriptor, then start passes
 * it to an OutputTee along with the header text. start_run_log also makes the folder, picks an
 * unused name and prunes old logs, in that order, while start_file_log takes the path as given.
 */
#include "logging/run_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <regex>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "config/unique_fd.hpp"
#include "config/user_folders.hpp"
#include "logging/log_lines.hpp"
#include "logging/output_tee.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* logs_folder = "logs";
constexpr int name_attempts = 100;
// What run_log_name makes, with the suffix a second log of the same millisecond gets.
const std::regex run_log_pattern(R"(\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.\d{3}(-\d+)?\.log)");

void warn(const std::string& where, const std::string& reason) {
  // The text is parsed at run time, so its two placeholders have to fit the two arguments: a
  // mismatch would throw here instead of failing the build.
  std::cerr << fmt::format(fmt::runtime(log_text::cannot_start), where, reason) << std::endl;
}

// The tee alone writes the file: what a program wants in the log only goes through its
// log_only_descriptor, so every line of the file is stamped.
UniqueFd open_new(const fs::path& file, int flags) {
  // The mode counts only when the file is created; an existing file keeps its own. A failed open
  // puts -1 into the UniqueFd, and callers read errno straight after testing it.
  const int fd = ::open(file.c_str(), flags | O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  return UniqueFd(fd);
}

std::unique_ptr<RunLog> start(const fs::path& file, UniqueFd fd, const LogHeader& header,
                              std::chrono::system_clock::time_point started) {
  // An exception from building the tee or the header text ends here as a warning and a null
  // result, so it does not reach the program being logged.
  try {
    return std::make_unique<RunLog>(
        file, std::make_unique<OutputTee>(std::move(fd), log_header_text(header, started), started));
  } catch (const std::exception& error) {
    warn(file.string(), error.what());
    return nullptr;
  }
}

}  // namespace

std::optional<fs::path> default_log_dir() {
  auto folder = user_folder("XDG_STATE_HOME", fs::path(".local") / "state");
  if (!folder) return std::nullopt;
  return *folder / logs_folder;
}

std::string run_log_name(std::chrono::system_clock::time_point started) {
  // The log's own time text, with '_' and '-' where a file name had better not hold ' ' and ':'.
  std::string name = local_time_text(started);
  std::replace(name.begin(), name.end(), ' ', '_');
  std::replace(name.begin(), name.end(), ':', '-');
  return name + ".log";
}

void prune_run_logs(const fs::path& folder, std::size_t keep) {
  std::vector<fs::path> logs;
  std::error_code error;
  for (const auto& item : fs::directory_iterator(folder, error)) {
    const std::string name = item.path().filename().string();
    // The whole name has to match, and a folder with such a name is passed over.
    if (std::regex_match(name, run_log_pattern) && item.is_regular_file(error)) logs.push_back(item.path());
  }
  if (logs.size() <= keep) return;
  std::sort(logs.begin(), logs.end());
  // Adding keep to i avoids an unsigned subtraction. With 23 logs and keep 20, i runs over 0, 1
  // and 2. A failed removal is ignored.
  for (std::size_t i = 0; i + keep < logs.size(); ++i) fs::remove(logs[i], error);
}

RunLog::RunLog(fs::path file, std::unique_ptr<OutputTee> tee) : m_file(std::move(file)), m_tee(std::move(tee)) {}

// Defined here because the header only forward-declares OutputTee, and unique_ptr needs the
// complete type to delete it.
RunLog::~RunLog() = default;

int RunLog::log_only_descriptor() const { return m_tee->log_only_descriptor(); }

std::unique_ptr<RunLog> start_run_log(const std::optional<fs::path>& folder, const LogHeader& header,
                                      std::chrono::system_clock::time_point started) {
  if (!folder) {
    warn(logs_folder, log_text::no_folder);
    return nullptr;
  }
  std::error_code error;
  fs::create_directories(*folder, error);
  if (error) {
    warn(folder->string(), error.message());
    return nullptr;
  }
  ::chmod(folder->c_str(), 0700);
  const std::string name = run_log_name(started);
  const std::string stem = name.substr(0, name.size() - 4);
  // The first try uses the plain name, the second ends in "-2.log", the last in "-100.log". O_EXCL
  // makes a taken name fail with EEXIST; another error ends the search.
  for (int attempt = 0; attempt < name_attempts; ++attempt) {
    const fs::path file = *folder / (attempt == 0 ? name : fmt::format("{}-{}.log", stem, attempt + 1));
    UniqueFd fd = open_new(file, O_EXCL | O_NOFOLLOW);
    if (!fd && errno == EEXIST) continue;
    if (!fd) {
      warn(file.string(), std::generic_category().message(errno));
      return nullptr;
    }
    // Pruning waits until the new file exists, so it counts among those kept and a failed open
    // deletes nothing.
    prune_run_logs(*folder, kept_run_logs);
    return start(file, std::move(fd), header, started);
  }
  warn(folder->string(), std::make_error_code(std::errc::file_exists).message());
  return nullptr;
}

std::unique_ptr<RunLog> start_file_log(const fs::path& file, const LogHeader& header) {
  UniqueFd fd = open_new(file, O_TRUNC);
  if (!fd) {
    warn(file.string(), std::generic_category().message(errno));
    return nullptr;
  }
  return start(file, std::move(fd), header, std::chrono::system_clock::now());
}
