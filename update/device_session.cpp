#include "update/device_session.hpp"

#include <chrono>
#include <future>
#include <iostream>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "config/catalogue.hpp"
#include "config/diagnostics.hpp"
#include "devices/discovery.hpp"
#include "devices/mdns/net_discovery.hpp"
#include "devices/probe_connection.hpp"
#include "update/flasher_connections.hpp"

namespace {

using nlohmann::json;

// How often the connections' checks ask whether the user cancelled.
constexpr auto cancel_poll = std::chrono::milliseconds(50);
constexpr const char* method_failed_line = "The search method {} could not run: {}";

// An outcome of the result, with the refusal's text for Result::refused.
ConnectOutcome outcome_of(ConnectOutcome::Result result, std::string refusal = {}) {
  ConnectOutcome outcome;
  outcome.result = result;
  outcome.refusal = std::move(refusal);
  return outcome;
}

// The record's "model" as text, "" when it has none.
std::string model_text(const json& record) {
  if (!record.is_object()) return {};
  const auto model = record.find("model");
  return model == record.end() ? std::string() : json_utils::to<std::string>(*model);
}

// True when two connections of the record share an "id".
bool has_duplicate_connection(const json& record) {
  std::map<std::string, int> uses;
  const auto connections = record.find("connections");
  if (connections == record.end() || connections->is_null()) return false;
  for (const json& connection : *connections) {
    if (++uses[connection.at("id").get<std::string>()] > 1) return true;
  }
  return false;
}

// Each top-level member of the discovered description of the same "id" replaces the catalogue's
// member of that name.
void take_discovered(json& description, const json& record) {
  if (!record.is_object()) return;
  const auto connections = record.find("connections");
  if (connections == record.end() || !connections->is_array()) return;
  for (const json& discovered : *connections) {
    if (!discovered.is_object() || discovered.value("id", json()) != description.value("id", json())) continue;
    for (const auto& [name, value] : discovered.items()) description[name] = value;
  }
}

bool checked(const json& description) {
  const auto flag = description.find("checked");
  return flag != description.end() && flag->is_boolean() && flag->get<bool>();
}

}  // namespace

DeviceAccess device_access() {
  return {discover_devices, stoppable_probe_connection};
}

SearchCancelled::SearchCancelled() : std::runtime_error("The search was cancelled") {}

DeviceSession::DeviceSession(ConfigDocument& config, DeviceAccess access)
    : m_config(config), m_access(std::move(access)) {}

void DeviceSession::start_search() { clear_network_variables(m_variables); }

json DeviceSession::search_pass(const SearchHooks& hooks) {
  json collection;
  m_search_problems.clear();
  // A copy: a method may resolve more of the document while it runs.
  const json methods = m_config.document()["autoconnect"];
  for (const json& entry : methods) {
    json found = run_method(entry, hooks);
    if (!found.is_null()) merge_into(collection, found);
  }
  return collection;
}

json DeviceSession::run_method(const json& entry, const SearchHooks& hooks) {
  std::packaged_task<json(std::stop_token)> task(
      [this, entry](std::stop_token stop) { return m_access.discover(m_config, m_variables, entry, stop); });
  std::future<json> result = task.get_future();
  bool cancelled = false;
  {
    // The method owns the configuration and the variables until its worker is joined here.
    std::jthread worker(std::move(task));
    const std::string hint = json_utils::to<std::string>(entry.value("hint", json()));
    do {
      if (!hooks.pulse(hint) && !cancelled) {
        cancelled = true;
        worker.request_stop();
      }
    } while (result.wait_for(hooks.pulse_interval) != std::future_status::ready);
  }
  if (cancelled) throw SearchCancelled();
  try {
    return result.get();
  } catch (const std::exception& error) {
    // The method could not run; the search goes on with the others.
    const auto text = [&entry](const char* key) {
      return entry.is_object() && entry.contains(key) ? json_utils::to<std::string>(entry[key]) : std::string();
    };
    m_search_problems.push_back({text("id"), text("type"), error.what()});
    std::cerr << fmt::format(method_failed_line, text("id"), error.what()) << std::endl;
    return nullptr;
  }
}

ConnectOutcome DeviceSession::take_record(const json& record) {
  if (has_duplicate_connection(record)) return outcome_of(ConnectOutcome::Result::duplicate_connection);
  if (std::string refusal = network_refusal(record); !refusal.empty()) {
    return outcome_of(ConnectOutcome::Result::refused, std::move(refusal));
  }
  // The variables name the network module of the chosen device, not the last one that answered.
  set_network_variables(m_variables, record);
  diagnostics::write_json(record);
  m_chosen_record = record;
  return {};
}

ConnectOutcome DeviceSession::choose(const json& record, const std::function<bool()>& keep_going) {
  if (ConnectOutcome refused = take_record(record); !refused.connected()) return refused;
  m_incompatible = false;
  return connect(record, keep_going);
}

ConnectOutcome DeviceSession::connect(const json& given, const std::function<bool()>& keep_going) {
  // The user's Cancel (keep_going false) stops a probe under way too: a watcher asks every 50 ms
  // and requests the stop; it is joined when the checks end.
  std::stop_source stop;
  std::jthread watcher;
  if (keep_going) {
    watcher = std::jthread([&keep_going, &stop](std::stop_token done) {
      while (!done.stop_requested()) {
        if (!keep_going()) {
          stop.request_stop();
          return;
        }
        std::this_thread::sleep_for(cancel_poll);
      }
    });
  }
  const json record = given;  // may be m_device itself, which is replaced below
  diagnostics::write_json(record);
  json connections;
  const std::string model = json_utils::to<std::string>(record.at("model"));
  const bool from_catalogue = !model.empty();
  if (from_catalogue) {
    // A model's entry may be a document of its own: it is fetched before its connections are read.
    if (const json& devices = m_config.devices(); devices.is_object() && devices.contains(model)) {
      m_config.resolve_device(model);
    }
    connections = m_config.document()["devices"][model]["connections"];
    if (connections.is_null()) connections = json::array();
    for (json& description : connections) {
      take_discovered(description, record);
      if (checked(description)) continue;
      if (keep_going && !keep_going()) return outcome_of(ConnectOutcome::Result::cancelled);
      std::string detail;
      bool reached = false;
      try {
        reached = m_access.probe(substitute_variables(description, m_variables), probe_timeout_ms, stop.get_token());
      } catch (const std::exception& error) {
        // A description the probe cannot use is a connection that cannot be checked, not an end.
        detail = error.what();
      }
      if (!reached && stop.stop_requested()) return outcome_of(ConnectOutcome::Result::cancelled);
      if (!reached) {
        return {ConnectOutcome::Result::connection_failed, json_utils::to<std::string>(description.value("id", json())),
                {}, json_utils::to<std::string>(description.value("type", json())), detail};
      }
      description["checked"] = true;
    }
    // The connections the firmware's files name are read as their flashers will read them.
    if (std::string refusal = flasher_connection_refusal(m_config.document()["devices"][model], connections, m_variables);
        !refusal.empty()) {
      return outcome_of(ConnectOutcome::Result::refused, std::move(refusal));
    }
  }
  m_device = record;
  if (from_catalogue) m_device["connections"] = std::move(connections);
  m_firmware = compatible_firmware(m_config, m_device);
  return {};
}

void DeviceSession::accept_detected() {
  m_detected_device = m_device;
  m_selected_version = newest_version(m_firmware);
}

const json& DeviceSession::page_list() {
  json& document = m_config.document();
  const std::string model = json_utils::to<std::string>(m_device["model"]);
  if (!model.empty()) {
    const auto devices = document.find("devices");
    if (devices != document.end() && devices->is_object()) {
      const auto entry = devices->find(model);
      if (entry != devices->end() && entry->is_object() && entry->contains("pages")) return (*entry)["pages"];
    }
  }
  return document["pages"];
}

std::vector<std::string> DeviceSession::versions() const {
  if (!m_firmware.is_object()) return {};
  return sorted_versions(m_firmware);
}

VersionsView DeviceSession::refresh_versions() {
  diagnostics::write_json(m_device);
  VersionsView view;
  // Reading creates the members as null, as every reader of the record does.
  const std::string installed = json_utils::to<std::string>(m_device[version_component]["fw"]);
  const std::string model = json_utils::to<std::string>(m_device["model"]);
  view.current_version = installed.empty() ? version_text::unknown : installed;
  view.model = model.empty() ? version_text::unknown : model;
  if (!m_selected_version.empty()) m_device["install"] = m_firmware[m_selected_version];
  view.rows = package_rows(m_device, m_device["install"]);
  const bool blank = json_utils::to<std::string>(m_detected_device["model"]).empty();
  view.selection = selection_status(installed, m_selected_version, newest_version(m_firmware), blank, m_incompatible,
                                    package_installed(m_device, m_device["install"]));
  if (!view.selection.can_continue && !m_config.failed_includes().empty()) {
    view.catalogue_failed = true;
    view.selection.status = catalogue_failed_status(m_config.failed_includes().front());
  }
  diagnostics::write_json(m_device);
  return view;
}

ConnectOutcome DeviceSession::retry_catalogue() { return retry_catalogue(SearchHooks{}); }

ConnectOutcome DeviceSession::retry_catalogue(const SearchHooks& hooks) {
  if (!m_config.retry_failed_includes()) return {};
  ConnectOutcome outcome;
  if (const std::string model = model_text(m_device); !model.empty()) {
    // Searched again as the first search would have gone with the whole catalogue: a network
    // module is known as the device's only through the catalogue's patterns.
    // A method that cannot run now is recorded by the pass and leaves the first search's connections.
    json collection = search_pass(hooks);
    if (collection.is_object() && collection.contains(model)) {
      outcome = take_record(collection[model]);
      if (!outcome.connected()) return outcome;
    }
    json record = m_device;
    if (m_chosen_record.is_object() && m_chosen_record.contains("connections")) {
      record["connections"] = m_chosen_record["connections"];
    }
    outcome = connect(record);
  }
  m_selected_version = newest_version(m_firmware);
  return outcome;
}

std::string DeviceSession::recovery_hint() {
  const std::string model = model_text(m_device);
  const json& devices = m_config.devices();
  if (model.empty() || !devices.is_object()) return {};
  const auto entry = devices.find(model);
  if (entry == devices.end() || !entry->is_object()) return {};
  const auto hint = entry->find("recovery_hint");
  return hint == entry->end() ? std::string() : json_utils::to<std::string>(*hint);
}

ModelTable DeviceSession::override_choices(const std::function<bool()>& keep_going) {
  ModelTable table;
  for (const auto& [model, keys] : catalogue_constraint_keys(m_config, keep_going)) {
    ModelFields& fields = table[model];
    const bool own_model = m_device.is_object() && m_device.value("model", json()) == model;
    for (const std::string& key : keys) {
      if (own_model && m_device.contains(key) && m_device[key].is_object() && m_device[key].contains("hw")) {
        fields[key] = json_utils::to<std::string>(m_device[key]["hw"]);
      }
      fields.try_emplace(key);
    }
  }
  return table;
}

ConnectOutcome DeviceSession::override_model(const std::string& model, const ModelFields& hardware,
                                             const std::function<bool()>& keep_going) {
  m_incompatible = false;
  m_device["model"] = model;
  if (m_device["model"] != m_detected_device["model"]) m_incompatible = true;
  for (const auto& [key, hw] : hardware) {
    m_device[key]["hw"] = hw;
    if (m_device[key]["hw"] != m_detected_device[key]["hw"]) m_incompatible = true;
  }
  const ConnectOutcome outcome = connect(m_device, keep_going);
  m_selected_version = newest_version(m_firmware);
  return outcome;
}
