// The read-back after a run that ended well: the device is asked again which versions it runs
// while a progress dialog waits for it to come back, and the programming page shows what it
// reported; a version other than the one written, a device that stays silent or a cancelled wait
// turn the outcome into a warning.
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <wx/wizard.h>

#include "app/app.hpp"
#include "app/background_work.hpp"
#include "app/programming_page.hpp"
#include "update/run_history.hpp"

namespace {

constexpr const char* waiting_title = "Checking the update";
constexpr const char* waiting_text = "Waiting for the device to come back...";
constexpr const char* component_line = "{}: {}";
constexpr const char* differs_item = "{} reports {} instead of {}";
constexpr const char* differs_meaning =
    "The device reports another version than the one written ({}): it may still run its old firmware.";
constexpr const char* no_answer_meaning =
    "The device did not answer within {:g} s after the update, so the installed version could not be "
    "checked.";
constexpr const char* cancelled_meaning =
    "The check of the installed version was cancelled, so the update is not confirmed.";
constexpr const char* unconfirmed_advice =
    "Make sure the device is connected and switched on, switch it off and on again, then go back to "
    "the first page and search for it to see the version it reports. If it still reports the old "
    "version, run the update again.";
constexpr const char* warning_prefix = "Warning: ";

// What a read-back that did not confirm the run means and what to do; "" when it confirmed it.
std::string unconfirmed_warning(const ReadBack& readback, bool cancelled, std::chrono::milliseconds wait) {
  if (readback.confirmed()) return {};
  std::string differing;
  for (const ComponentCheck& check : readback.components) {
    if (check.status != ComponentCheck::Status::differs) continue;
    if (!differing.empty()) differing += ", ";
    differing += fmt::format(fmt::runtime(differs_item), check.written.component, check.now, check.written.chosen);
  }
  std::string meaning;
  if (!differing.empty()) meaning = fmt::format(fmt::runtime(differs_meaning), differing);
  if (const std::string missing = no_longer_reported_meaning(readback); !missing.empty()) {
    if (!meaning.empty()) meaning += ' ';
    meaning += missing;
  }
  if (readback.timed_out()) {
    if (!meaning.empty()) meaning += ' ';
    meaning += cancelled ? std::string(cancelled_meaning)
                         : fmt::format(fmt::runtime(no_answer_meaning), std::chrono::duration<double>(wait).count());
  }
  return meaning + "\n\n" + unconfirmed_advice;
}

}  // namespace

void App::confirm_installed_versions(RunHistory& history) {
  ProgrammingPage* page = programming_page();
  if (history.written().empty()) {
    if (page != nullptr) page->show_success();
    return;
  }
  if (page != nullptr) page->show_waiting(waiting_text);
  // The worker reads its own copies: the window's thread goes on handling events meanwhile.
  const nlohmann::json device = m_session.device();
  const VariableTable variables = m_session.variables();
  const std::vector<WrittenComponent> written = history.written();
  const ReadBackTiming timing = m_readback_timing;
  ReadBack readback;
  const bool finished = run_in_background(m_wizard, {waiting_title, waiting_text}, true, [&](const KeepGoing& keep_going) {
    CancelToken cancel;
    ReadBackHooks hooks;
    hooks.idle = [&] {
      if (!keep_going()) cancel.request();
    };
    readback = read_back(device, variables, written, timing, hooks, cancel);
  });
  history.apply(readback, timing);

  std::vector<std::string> lines;
  for (const ComponentCheck& check : readback.components) {
    lines.push_back(fmt::format(fmt::runtime(component_line), check.written.component, installed_now_line(check)));
  }
  const std::string warning = unconfirmed_warning(readback, !finished, timing.wait);
  if (!warning.empty()) std::cerr << warning_prefix << warning << std::endl;
  if (page == nullptr) return;
  page->show_installed(lines);
  if (warning.empty()) {
    page->show_success();
  } else {
    page->show_unconfirmed(warning);
  }
}
