#include "update/update_run.hpp"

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

int gauge_value(std::uint64_t progress, std::uint64_t file_count, std::uint64_t base) {
  const std::uint64_t files = file_count == 0 ? 1 : file_count;
  const std::uint64_t value = progress / files + base;
  return static_cast<int>(value < gauge_range ? value : gauge_range);
}

UpdateOutcome run_update(const nlohmann::json& device, const VariableTable& variables, CancelToken& cancel,
                         const UpdateRunHooks& hooks, const FlasherFactory& make) {
  UpdateOutcome outcome;
  UpdatePlan plan;
  const PlannedFile* running = nullptr;  // the file whose run has started and not ended
  try {
    plan = plan_update(device, variables);
    outcome.files_planned = plan.size();
    const std::uint64_t files = plan.size();
    std::uint64_t base = 0;
    bool finished = false;
    for (const PlannedFile& file : plan) {
      if (cancel.requested()) break;
      running = &file;
      hooks.file_started(file);
      // The cache is the user's own, but the file is read once more so that what is written is
      // what was verified.
      verify_local_file(file.local_path, file.entry);
      RunDisplay display{run_text::preparing, 0};
      hooks.show(display);
      FlasherRunHooks relay;
      relay.idle = hooks.idle;
      relay.idle_interval = hooks.idle_interval;
      relay.report = [&](const FlasherReport& report) {
        display.state_line = state_line(report.state, static_cast<std::uint64_t>(report.done),
                                        static_cast<std::uint64_t>(report.total));
        display.gauge = gauge_value(static_cast<std::uint64_t>(report.per_mille), files, base);
        hooks.show(display);
      };
      finished = run_flasher([&] { return make(file.connection, file.entry); }, file.local_path, cancel, relay);
      ++outcome.files_run;
      running = nullptr;
      hooks.file_ended(file, {finished ? FileEnd::Result::finished : FileEnd::Result::cancelled, {}});
      display.gauge = gauge_range;
      hooks.show(display);
      base += gauge_range / (files == 0 ? 1 : files);
    }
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
  }
  return outcome;
}

UpdateOutcome run_update(const nlohmann::json& device, const VariableTable& variables, CancelToken& cancel,
                         const UpdateRunHooks& hooks) {
  return run_update(device, variables, cancel, hooks, [](const nlohmann::json& connection, const nlohmann::json& entry) {
    return make_flasher(connection, entry);
  });
}
