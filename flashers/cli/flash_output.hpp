#pragma once
// What korvex-flash writes on standard output besides the manual: the JSON result line, and the
// silence of the diagnostics while a run shows its progress.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "config/unique_fd.hpp"

namespace flash_cli {

// The result of a run as one line of compact JSON, line end included:
// {"status": word, "flasher": the component's "method" (null when unknown), "file": the firmware
// path (null when unknown), "seconds": the run's duration, "error": the failure's text or null}.
std::string result_line(const std::string& status, const nlohmann::json& flasher,
                        const std::optional<std::string>& file, double seconds, const std::string& error);

// While alive, the process's standard output (descriptor 1) writes to /dev/null, or, when the run
// has a log, to its log-only descriptor (RunLog::log_only_descriptor), so that the log keeps the
// diagnostics the terminal does not show, stamped like its other lines; the destructor flushes what
// was buffered there and puts the former standard output back. The flashers and the diagnostics
// write their lines to standard output from any thread, so only the descriptor reaches them all.
class SilencedStdout {
 public:
  explicit SilencedStdout(std::optional<int> log_only = std::nullopt);
  ~SilencedStdout();
  SilencedStdout(const SilencedStdout&) = delete;
  SilencedStdout& operator=(const SilencedStdout&) = delete;

 private:
  UniqueFd m_saved;
};

}  // namespace flash_cli
