/*
 * Formats a run's result as one JSON line, and diverts descriptor 1 for the lifetime of an object.
 * The C++ and C buffers are both flushed before each switch, so text reaches the destination that
 * was current when it was written.
 */
#include "flashers/cli/flash_output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "config/diagnostics.hpp"

namespace flash_cli {
namespace {

constexpr const char* null_device = "/dev/null";

void flush_standard_output() {
  std::cout.flush();
  std::fflush(stdout);
}

}  // namespace

std::string result_line(const std::string& status, const nlohmann::json& flasher,
                        const std::optional<std::string>& file, double seconds, const std::string& error) {
  const nlohmann::json result = {{"status", status},
                                 {"flasher", flasher},
                                 {"file", file ? nlohmann::json(*file) : nlohmann::json()},
                                 {"seconds", seconds},
                                 {"error", error.empty() ? nlohmann::json() : nlohmann::json(error)}};
  // A file name or an error text that is not UTF-8 is shown with replacement characters.
  return diagnostics::masked_dump(result) + "\n";
}

SilencedStdout::SilencedStdout(std::optional<int> log_only) {
  flush_standard_output();
  m_saved = UniqueFd(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0));
  UniqueFd null_output;
  if (!log_only) null_output = UniqueFd(::open(null_device, O_WRONLY | O_CLOEXEC));
  const int target = log_only ? *log_only : null_output.get();
  // An empty m_saved tells the destructor there is nothing to put back, as when the diversion
  // failed. After dup2, descriptor 1 keeps the null device open by itself, so null_output may
  // close here.
  if (!m_saved || target < 0 || ::dup2(target, STDOUT_FILENO) < 0) m_saved.reset();
}

SilencedStdout::~SilencedStdout() {
  if (!m_saved) return;
  flush_standard_output();
  ::dup2(m_saved.get(), STDOUT_FILENO);
}

}  // namespace flash_cli
