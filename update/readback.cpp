/*
 * Asks a device which versions it runs after an update and judges each written component by the
 * answer. For each component the source is chosen, board or module, and questioned on a worker
 * thread until it answers, the shared deadline passes or the user cancels. Its answer is kept for
 * the other components of that source, and the status derived from it feeds the summary and text
 * functions.
 */
#include "update/readback.hpp"

#include <algorithm>
#include <future>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "devices/connection/connection.hpp"
#include "devices/connection/connection_params.hpp"
#include "devices/connection/device_record.hpp"
#include "devices/dante/module_session.hpp"
#include "devices/ftdi/korvex_ftdi_device.hpp"
#include "devices/ftdi/uart_discovery.hpp"
#include "flashers/flasher_factory.hpp"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

std::optional<json> read_board_identity(const json& connection, int timeout_ms) {
  const FtdiChipParams params = read_ftdi_chip_params(connection);
  // Without a location there is no telling which board to open, so this counts as no answer.
  if (!params.location) return std::nullopt;
  KorvexFtdiDevice board(params.vid, params.pid, params.interface, *params.location);
  board.timeout_ms = timeout_ms;
  return device_identity_from_reply(board.query_identity());
}

std::optional<json> read_module_version(const json& connection, int timeout_ms) {
  const DanteTelnetParams params = read_dante_telnet_params(connection);
  DanteModuleSession module(params.hostname, params.port, params.username, params.password,
                            static_cast<unsigned long>(timeout_ms));
  module.send_raw("exit\r\n");
  // Wrapped as {"fw": ...}, the shape of one component's part in the board's identity, so
  // reported_version reads both.
  return json{{"fw", module.web_version()}};
}

// True when the Dante module, not the board, reports the component's version.
bool module_component(const WrittenComponent& component) {
  return component.method == flasher_method::dante || component.connection == connection_kind::dante_telnet_flash;
}

// The version a source's answer gives for a component, "" when none.
std::string reported_version(const json& answer, const std::string& component, bool whole_answer) {
  // A module's answer is itself the part to read, while the board's holds one part per component:
  // {"fpga": {"fw": "3.2"}} gives "3.2" for "fpga". A missing part, or a missing or null "fw",
  // gives "".
  const json* part = &answer;
  if (!whole_answer) {
    const auto found = answer.find(component);
    if (found == answer.end() || !found->is_object()) return {};
    part = &*found;
  }
  const auto fw = part->find("fw");
  return fw == part->end() || fw->is_null() ? std::string() : json_utils::to<std::string>(*fw);
}

// Asks the reader on a worker thread while the caller's hook runs; nullopt for no answer.
std::optional<json> ask(const VersionReader& reader, VersionSource source, const json& connection, int timeout_ms,
                        const ReadBackHooks& hooks) {
  // The async policy is required: a deferred task would never become ready under wait_for, and the
  // loop below would not end. Capturing by reference works because the function does not return
  // before the worker is done.
  auto answer = std::async(std::launch::async, [&] {
    try {
      return reader(source, connection, timeout_ms);
    } catch (const std::exception&) {
      return std::optional<json>();  // not back yet: unplugged, restarting, silent
    }
  });
  while (answer.wait_for(hooks.idle_interval) != std::future_status::ready) {
    try {
      hooks.idle();
    } catch (...) {
      // The worker still uses the caller's objects by reference, so it must finish before the
      // exception leaves.
      answer.wait();
      throw;
    }
  }
  return answer.get();
}

// Waits out the pause between two questions with the hook running; false once cancelled.
bool pause(Clock::time_point until, const ReadBackHooks& hooks, const CancelToken& cancel) {
  while (Clock::now() < until) {
    if (cancel.requested()) return false;
    hooks.idle();
    // Sleeps one idle interval or what is left, whichever is shorter: with 250 ms to go and an
    // interval of 100 ms, about 100, 100 and 50. If the hook overran the end, the negative rest
    // returns at once.
    std::this_thread::sleep_for(std::min<Clock::duration>(hooks.idle_interval, until - Clock::now()));
  }
  // Catches a cancel requested during the last sleep.
  return !cancel.requested();
}

}  // namespace

bool ReadBack::confirmed() const {
  return std::all_of(components.begin(), components.end(), [](const ComponentCheck& c) {
    return c.status == ComponentCheck::Status::confirmed || c.status == ComponentCheck::Status::not_reported;
  });
}

bool ReadBack::timed_out() const {
  return std::any_of(components.begin(), components.end(),
                     [](const ComponentCheck& c) { return c.status == ComponentCheck::Status::no_answer; });
}

std::string installed_now_line(const ComponentCheck& check) {
  if (check.status == ComponentCheck::Status::no_longer_reported) {
    return fmt::format(fmt::runtime(readback_text::no_longer_reported), check.written.before);
  }
  // A component whose source did not answer has an empty version too, so it gets this same line.
  if (check.status == ComponentCheck::Status::not_reported || check.now.empty()) return readback_text::not_reported;
  return fmt::format(fmt::runtime(readback_text::installed_now), check.now,
                     check.written.before.empty() ? readback_text::nothing_before : check.written.before);
}

std::string no_longer_reported_meaning(const ReadBack& readback) {
  std::string meaning;
  for (const ComponentCheck& check : readback.components) {
    if (check.status != ComponentCheck::Status::no_longer_reported) continue;
    const bool fpga = check.written.method == flasher_method::fpga;
    // Puts one space between sentences and none before the first.
    if (!meaning.empty()) meaning += ' ';
    meaning += fmt::format(fmt::runtime(fpga ? readback_text::fpga_not_loaded : readback_text::firmware_not_started),
                           check.written.component);
  }
  return meaning;
}

VersionReader device_version_reader() {
  return [](VersionSource source, const json& connection, int timeout_ms) -> std::optional<json> {
    return source == VersionSource::module ? read_module_version(connection, timeout_ms)
                                           : read_board_identity(connection, timeout_ms);
  };
}

ReadBack read_back(const json& device, const VariableTable& variables, const std::vector<WrittenComponent>& written,
                   const ReadBackTiming& timing, const ReadBackHooks& hooks, CancelToken& cancel,
                   const VersionReader& reader) {
  ReadBack result;
  // Set once for the whole call, so all sources share the same wait; a slow first source uses up
  // the time of the next.
  const auto deadline = Clock::now() + timing.wait;
  // The answer of each source, asked once for all its components: by its connection's "id".
  std::map<std::string, std::optional<json>> answers;
  for (const WrittenComponent& component : written) {
    ComponentCheck check{component, ComponentCheck::Status::not_reported, {}};
    const bool module = module_component(component);
    const std::string source = module ? component.connection : std::string(connection_kind::uart_cli);
    const json* connection = find_record_connection(device, source);
    // With nobody to ask, the check keeps its initial not_reported status, which
    // ReadBack::confirmed() accepts.
    if (connection == nullptr) {
      result.components.push_back(check);
      continue;
    }
    auto known = answers.find(source);
    if (known == answers.end()) {
      const json asked = substitute_variables(*connection, variables);
      const VersionSource who = module ? VersionSource::module : VersionSource::board;
      std::optional<json> answer;
      while (!cancel.requested()) {
        answer = ask(reader, who, asked, timing.query_timeout_ms, hooks);
        // The deadline is tested after the question, so a source is asked at least once even when
        // an earlier one used up the wait, unless the run is cancelled.
        if (answer || Clock::now() >= deadline) break;
        // The pause is cut at the deadline, which leaves room for one last question there.
        if (!pause(std::min(deadline, Clock::now() + timing.poll), hooks, cancel)) break;
      }
      // A missing answer is stored as well, so a silent source is not waited for again with its
      // next component.
      known = answers.emplace(source, answer).first;
    }
    if (!known->second) {
      check.status = ComponentCheck::Status::no_answer;
    } else {
      check.now = reported_version(*known->second, component.component, module);
      if (check.now.empty()) {
        // The source answered, but without a version; what it reported before the run decides
        // whether that is a loss.
        check.status = component.before.empty() ? ComponentCheck::Status::not_reported
                                                : ComponentCheck::Status::no_longer_reported;
      } else {
        // Versions are compared as exact text, so "1.3" and "1.3.0" differ.
        check.status = check.now == component.chosen ? ComponentCheck::Status::confirmed
                                                      : ComponentCheck::Status::differs;
      }
    }
    result.components.push_back(check);
  }
  return result;
}
