/*
 * Brings device identities to one shape, gathers records by model in a collection, and finds a
 * record's connection by its "id".
 */
#include "devices/connection/device_record.hpp"

#include <string>
#include <utility>

#include "config/json_utils.hpp"

using nlohmann::json;

json normalize_device_identity(const json& identity) {
  json result = identity;
  if (!result.is_object()) {
    return result;
  }
  const auto web = result.find("web");
  if (web != result.end() && !(web->is_object() && web->contains("fw"))) {
    json wrapped = json::object();
    // The old value is moved out before its place is overwritten, so "web": "1.2" becomes "web":
    // {"fw": "1.2"}.
    wrapped["fw"] = std::move(*web);
    *web = std::move(wrapped);
  }
  return result;
}

void add_device_record(json& collection, json record) {
  // Taken as a copy before the record is moved away below; a record without a text "model" throws
  // here and leaves the collection unchanged.
  const std::string model = record.at("model").get<std::string>();
  merge_into(collection, json{{model, std::move(record)}});
}

const json* find_record_connection(const json& record, const json& id) {
  if (!record.is_object()) return nullptr;
  const auto connections = record.find("connections");
  if (connections == record.end() || !connections->is_array()) return nullptr;
  for (const json& connection : *connections) {
    if (connection.is_object() && connection.contains("id") && connection["id"] == id) return &connection;
  }
  return nullptr;
}
