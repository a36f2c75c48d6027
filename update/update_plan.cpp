#include "update/update_plan.hpp"

#include <stdexcept>

#include "config/diagnostics.hpp"

namespace {

using nlohmann::json;

// The member of an object, or null.
json member(const json& value, const char* name) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(name);
  return found == value.end() ? json() : *found;
}

// The first connection whose "id" equals the entry's "connection".
const json* find_connection(const json& connections, const json& wanted) {
  if (!connections.is_array()) return nullptr;
  for (const json& candidate : connections) {
    if (candidate.is_object() && candidate.contains("id") && candidate["id"] == wanted) return &candidate;
  }
  return nullptr;
}

}  // namespace

UpdatePlan plan_update(const json& device, const VariableTable& variables) {
  const json connections = substitute_variables(member(device, "connections"), variables);
  const json components = substitute_variables(member(member(device, "install"), "components"), variables);
  UpdatePlan plan;
  if (!components.is_object()) return plan;
  for (const auto& [name, files] : components.items()) {
    if (!files.is_array()) continue;
    for (const json& entry : files) {
      diagnostics::write_json(entry);
      if (!entry.value("update", false)) continue;
      std::string path = entry.at("local_path").get<std::string>();
      const json wanted = entry.value("connection", json());
      const json* connection = find_connection(connections, wanted);
      if (connection == nullptr) {
        throw std::runtime_error(plan_text::no_connection + json_utils::to<std::string>(wanted));
      }
      FlasherRequest flasher = read_flasher_request(*connection, entry);
      plan.push_back({*connection, entry, std::move(path), std::move(flasher)});
    }
  }
  return plan;
}
