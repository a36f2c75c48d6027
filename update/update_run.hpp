#pragma once
// The update run: the planned files one after the other, each written by the flasher its entry
// names (flashers/flasher_run: a worker thread, reports relayed to the calling thread, the caller's
// cancel token), with the state line and the gauge that the programming page shows.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "config/json_utils.hpp"
#include "flashers/iflasher.hpp"
#include "update/update_plan.hpp"

namespace run_text {
inline constexpr const char* preparing = "Preparing...";
// Above the state line: which file of how many, with the entry's "description" and "version".
inline constexpr const char* file_line = "File {} of {}: {} {}";
}  // namespace run_text

// The file line of the index-th (from 1) of count files.
std::string file_line(std::size_t index, std::size_t count, const nlohmann::json& entry);

// The gauge covers the whole run in this many steps.
inline constexpr int gauge_range = 1000;

// A report's state line: the state's text in 15 characters, then done and total right-aligned in 8
// each, separated by "/" and followed by " bytes" ("Downloading...       12/      30 bytes").
std::string state_line(IFlasher::State state, std::uint64_t done, std::uint64_t total);

// The gauge position (0..1000) of a file's per-mille progress in a run of file_count files whose
// file interval starts at base: progress / file_count + base, capped; no files counts as one.
int gauge_value(std::uint64_t progress, std::uint64_t file_count, std::uint64_t base);
// Where the gauge stands when file `index` (from 0) of file_count starts: the shares of the files
// before it; file_count itself at the end of the run (1000).
int gauge_at_file_start(std::uint64_t index, std::uint64_t file_count);

// What the programming page shows.
struct RunDisplay {
  std::string file_line;  // "File 2 of 3: Controller 1.3.0"
  std::string state_line;
  int gauge = 0;
};

// How one file's run ended.
struct FileEnd {
  enum class Result { finished, cancelled, failed };
  Result result = Result::finished;
  std::string error;  // the error's text when failed
};

struct UpdateRunHooks {
  // Called on the calling thread whenever the display changes: "Preparing..." before each file
  // with the gauge where the file's share starts, each report, and the gauge at the end of the
  // file's share when its flasher has ended (1000 after the last). The gauge never goes back.
  std::function<void(const RunDisplay&)> show = [](const RunDisplay&) {};
  // Called on the calling thread at least every idle_interval while a flasher runs.
  std::function<void()> idle = [] {};
  std::chrono::milliseconds idle_interval{100};
  // Called on the calling thread when a planned file's run starts (before its digest is checked
  // once more) and when it has ended, also by an error; the update history writes its rows here.
  std::function<void(const PlannedFile&)> file_started = [](const PlannedFile&) {};
  std::function<void(const PlannedFile&, const FileEnd&)> file_ended = [](const PlannedFile&, const FileEnd&) {};
};

struct UpdateOutcome {
  enum class Result {
    succeeded,  // the last file that ran finished
    cancelled,  // the last file that ran stopped on the cancel request, or none ran
    failed,     // an error stopped the run; `error` holds its text
  };
  Result result = Result::cancelled;
  std::string error;
  // The failure came while a flasher was being built or was writing (not from the plan or the
  // check of a file): the device may have stopped answering.
  bool failed_on_device = false;
  std::size_t files_planned = 0;
  std::size_t files_run = 0;
};

// Builds the flasher of a file: make_flasher (connection, file entry) in the program.
using FlasherFactory =
    std::function<std::unique_ptr<IFlasher>(const nlohmann::json& connection, const nlohmann::json& entry)>;

// Plans the run from the device record (update/update_plan.hpp) and writes the files in order, each
// checked against its "md5" and "sha256" once more just before its flasher starts ("md5
// verification error", "sha256 verification error"). A
// cancel request stops the file under way where its flasher can and runs no further file. Every
// error (a missing connection, the factory's, a flasher's, a hook's) ends the run as failed with
// its text; no file after it runs.
UpdateOutcome run_update(const nlohmann::json& device, const VariableTable& variables, CancelToken& cancel,
                         const UpdateRunHooks& hooks, const FlasherFactory& make);
// The same with the program's flashers.
UpdateOutcome run_update(const nlohmann::json& device, const VariableTable& variables, CancelToken& cancel,
                         const UpdateRunHooks& hooks);
