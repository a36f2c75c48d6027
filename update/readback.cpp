#include "update/readback.hpp"

#include <algorithm>
#include <future>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "devices/connection/connection.hpp"
#include "devices/connection/connection_params.hpp"
#include "devices/dante/module_session.hpp"
#include "devices/ftdi/korvex_ftdi_device.hpp"
#include "devices/ftdi/uart_discovery.hpp"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

const json* find_connection(const json& device, const std::string& id) {
  const auto connections = device.find("connections");
  if (connections == device.end() || !connections->is_array()) return nullptr;
  for (const json& c : *connections) {
    if (c.is_object() && c.value("id", json()) == id) return &c;
  }
  return nullptr;
}

std::optional<json> read_board_identity(const json& connection, int timeout_ms) {
  const FtdiChipParams params = read_ftdi_chip_params(connection);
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
  return json{{"fw", module.web_version()}};
}

// The version a source's answer gives for a component, "" when none.
std::string reported_version(const json& answer, const std::string& component, bool whole_answer) {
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
std::optional<json> ask(const VersionReader& reader, const json& connection, int timeout_ms,
                        const ReadBackHooks& hooks) {
  auto answer = std::async(std::launch::async, [&] {
    try {
      return reader(connection, timeout_ms);
    } catch (const std::exception&) {
      return std::optional<json>();  // not back yet: unplugged, restarting, silent
    }
  });
  while (answer.wait_for(hooks.idle_interval) != std::future_status::ready) {
    try {
      hooks.idle();
    } catch (...) {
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
    std::this_thread::sleep_for(std::min<Clock::duration>(hooks.idle_interval, until - Clock::now()));
  }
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
  if (check.status == ComponentCheck::Status::not_reported || check.now.empty()) return readback_text::not_reported;
  return fmt::format(fmt::runtime(readback_text::installed_now), check.now,
                     check.written.before.empty() ? readback_text::nothing_before : check.written.before);
}

VersionReader device_version_reader() {
  return [](const json& connection, int timeout_ms) -> std::optional<json> {
    const std::string id = connection.value("id", std::string());
    if (id == connection_kind::uart_cli) return read_board_identity(connection, timeout_ms);
    if (id == connection_kind::dante_telnet_flash) return read_module_version(connection, timeout_ms);
    return std::nullopt;
  };
}

ReadBack read_back(const json& device, const VariableTable& variables, const std::vector<WrittenComponent>& written,
                   const ReadBackTiming& timing, const ReadBackHooks& hooks, CancelToken& cancel,
                   const VersionReader& reader) {
  ReadBack result;
  const auto deadline = Clock::now() + timing.wait;
  // The answer of each source, asked once for all its components.
  std::map<std::string, std::optional<json>> answers;
  for (const WrittenComponent& component : written) {
    ComponentCheck check{component, ComponentCheck::Status::not_reported, {}};
    const bool module = component.connection == connection_kind::dante_telnet_flash;
    const std::string source = module ? component.connection : std::string(connection_kind::uart_cli);
    const json* connection = find_connection(device, source);
    if (connection == nullptr) {
      result.components.push_back(check);
      continue;
    }
    auto known = answers.find(source);
    if (known == answers.end()) {
      const json asked = substitute_variables(*connection, variables);
      std::optional<json> answer;
      while (!cancel.requested()) {
        answer = ask(reader, asked, timing.query_timeout_ms, hooks);
        if (answer || Clock::now() >= deadline) break;
        if (!pause(std::min(deadline, Clock::now() + timing.poll), hooks, cancel)) break;
      }
      known = answers.emplace(source, answer).first;
    }
    if (!known->second) {
      check.status = ComponentCheck::Status::no_answer;
    } else {
      check.now = reported_version(*known->second, component.component, module);
      if (check.now.empty()) {
        check.status = ComponentCheck::Status::not_reported;
      } else {
        check.status = check.now == component.chosen ? ComponentCheck::Status::confirmed
                                                      : ComponentCheck::Status::differs;
      }
    }
    result.components.push_back(check);
  }
  return result;
}
