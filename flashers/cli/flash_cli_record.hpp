#pragma once
// What korvex-flash keeps of its runs: the log a run writes when asked (--log FILE), the row of the
// update history every run adds, and the history it prints (--history [--json] [--limit N]).
#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "flashers/cli/flash_cli.hpp"
#include "history/history_store.hpp"

namespace flash_cli {

struct RecordOptions {
  std::optional<std::string> log_file;  // --log FILE
  bool history = false;                 // --history: print the history, run nothing
  bool json = false;                    // with --history: one JSON object per line
  std::optional<std::size_t> limit;     // with --history: the newest N rows
};

// Takes --log out of the arguments, leaving the rest for the run's own options. A command line with
// --history is a history query: only --json and --limit N may come with it, and nothing is left.
// Throws UsageError.
RecordOptions take_record_options(std::vector<std::string>& args);

// Prints the history to `out`, newest first: a table, or JSON lines. 0, or 1 with the error on
// `console` when the database cannot be read.
int print_history(const RecordOptions& options, std::FILE* out, FlashProgressPrinter& console);

// The history row of a run: the component's "description" (else its "method"), its "version", the
// connection's "location" or "hostname", the firmware's name and digests.
HistoryEntry flash_history_entry(const Request& request);

// The row's outcome for an exit status.
const char* history_outcome_of(ExitStatus status);

}  // namespace flash_cli
