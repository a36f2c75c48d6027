/*
 * Carries an update from device record to outcome, one file at a time. run_update builds the plan,
 * then for each file checks its contents again, runs its flasher and turns the reports into a text
 * line and a gauge position with the small functions above it. Exceptions derived from
 * std::exception are caught in one place, where two locals, running and on_device, tell how far
 * the run had come.
 */
#include "update/update_run.hpp"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "flashers/flasher_factory.hpp"
#include "flashers/flasher_run.hpp"
#include "flashers/flasher_state.hpp"
#include "update/firmware_fetch.hpp"
#include "update/update_plan.hpp"

std::string state_line(IFlasher::State state, std::uint64_t done, std::uint64_t total) {
  return fmt::format("{:15}{:8}/{:8} bytes", flasher_state_text(state), done, total);
}

std::string file_line(std::size_t index, std::size_t count, const nlohmann::json& entry) {
  const auto text = [&entry](const char* member) {
    const auto found = entry.is_object() ? entry.find(member) : entry.end();
    return found == entry.end() ? std::string() : json_utils::to<std::string>(*found);
  };
  return fmt::format(fmt::runtime(run_text::file_line), index, count, text("description"), text("version"));
}

int gauge_value(std::uint64_t progress, std::uint64_t file_count, std::uint64_t base) {
  const std::uint64_t files = file_count == 0 ? 1 : file_count;
  const std::uint64_t value = progress / files + base;
  return static_cast<int>(value < gauge_range ? value : gauge_range);
}

int gauge_at_file_start(std::uint64_t index, std::uint64_t file_count) {
  const std::uint64_t files = file_count == 0 ? 1 : file_count;
  // Multiplying before dividing keeps the fraction: with three files, index 1 starts at 1 * 1000 /
  // 3 = 333, whereas 1 / 3 first would give 0.
  return static_cast<int>(std::min<std::uint64_t>(index, files) * gauge_range / files);
}

UpdateOutcome run_update(const nlohmann::json& device, const VariableTable& variables, CancelToken& cancel,
                         const UpdateRunHooks& hooks, const FlasherFactory& make) {
  UpdateOutcome outcome;
  UpdatePlan plan;
  const PlannedFile* running = nullptr;  // the file whose run has started and not ended
  bool on_device = false;
  try {
    plan = plan_update(device, variables);
    outcome.files_planned = plan.size();
    const std::uint64_t files = plan.size();
    bool finished = false;
    for (const PlannedFile& file : plan) {
      if (cancel.requested()) break;
      running = &file;
      hooks.file_started(file);
      // The cache is the user's own, but the file is read once more so that what is written is
      // what was verified.
      verify_local_file(file.local_path, file.entry);
      // The gauge shows the whole run: each file has its share, and it never goes back (a flasher
      // whose phases each count from 0 holds it where it was).
      const std::uint64_t base = static_cast<std::uint64_t>(gauge_at_file_start(outcome.files_run, files));
      RunDisplay display{file_line(outcome.files_run + 1, plan.size(), file.entry), run_text::preparing,
                         static_cast<int>(base)};
      hooks.show(display);
      FlasherRunHooks relay;
      relay.idle = hooks.idle;
      relay.idle_interval = hooks.idle_interval;
      relay.report = [&](const FlasherReport& report) {
        display.state_line = state_line(report.state, static_cast<std::uint64_t>(report.done),
                                        static_cast<std::uint64_t>(report.total));
        // Halfway through the second of three files this is 500 / 3 + 333 = 499.
        display.gauge = std::max(display.gauge, gauge_value(static_cast<std::uint64_t>(report.per_mille), files, base));
        hooks.show(display);
      };
      // Stays true when run_flasher throws, because the line that clears it is then skipped; the
      // factory is handed into that call, so its errors count as well.
      on_device = true;
      finished = run_flasher([&] { return make(file.connection, file.entry); }, file.local_path, cancel, relay);
      on_device = false;
      ++outcome.files_run;
      // Cleared before the hook is called: if file_ended throws, the catch block must not report
      // the same file a second time.
      running = nullptr;
      hooks.file_ended(file, {finished ? FileEnd::Result::finished : FileEnd::Result::cancelled, {}});
      // Makes up for rounding: a report of 1000 per mille in the last of three files gives 1000 /
      // 3 + 666 = 999, and this step brings the gauge to 1000.
      display.gauge = std::max(display.gauge, gauge_at_file_start(outcome.files_run, files));
      hooks.show(display);
    }
    // A cancel noticed between files leaves finished true from the file before, so the result is
    // succeeded with files_run below files_planned; an empty plan gives cancelled.
    outcome.result = finished ? UpdateOutcome::Result::succeeded : UpdateOutcome::Result::cancelled;
  } catch (const std::exception& error) {
    outcome.result = UpdateOutcome::Result::failed;
    outcome.error = error.what();
    if (running != nullptr) {
      try {
        hooks.file_ended(*running, {FileEnd::Result::failed, outcome.error});
      } catch (const std::exception&) {
        // the run has failed already; its error is the one to show
      }
    }
    outcome.failed_on_device = on_device;
  }
  return outcome;
}

UpdateOutcome run_update(const nlohmann::json& device, const VariableTable& variables, CancelToken& cancel,
                         const UpdateRunHooks& hooks) {
  return run_update(device, variables, cancel, hooks, [](const nlohmann::json& connection, const nlohmann::json& entry) {
    return make_flasher(connection, entry);
  });
}
