/*
 * Turns a device record into the ordered list of files to write. plan_update first resolves the
 * variables into copies of its own, then walks the components, skips unticked entries and pairs
 * each ticked one with its connection through find_connection. An error abandons the whole plan,
 * so a caller gets either a complete list or an exception.
 */
#include "update/update_plan.hpp"

#include <stdexcept>

#include "config/diagnostics.hpp"
#include "config/json_utils.hpp"

namespace {

using nlohmann::json;

using json_utils::member_or_null;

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
  const json connections = substitute_variables(member_or_null(device, "connections"), variables);
  const json components = substitute_variables(member_or_null(member_or_null(device, "install"), "components"), variables);
  UpdatePlan plan;
  if (!components.is_object()) return plan;
  for (const auto& [name, files] : components.items()) {
    if (!files.is_array()) continue;
    for (const json& entry : files) {
      diagnostics::write_json(entry);
      if (!entry.value("update", false)) continue;
      std::string path = entry.at("local_path").get<std::string>();
      // A missing "connection" becomes null here, which matches only a connection whose "id" is
      // null; otherwise the throw below ends the planning.
      const json wanted = entry.value("connection", json());
      const json* connection = find_connection(connections, wanted);
      if (connection == nullptr) {
        throw std::runtime_error(plan_text::no_connection + json_utils::to<std::string>(wanted));
      }
      FlasherRequest flasher = read_flasher_request(*connection, entry);
      plan.push_back({*connection, entry, std::move(path), std::move(flasher), name});
    }
  }
  return plan;
}
