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
    wrapped["fw"] = std::move(*web);
    *web = std::move(wrapped);
  }
  return result;
}

void add_device_record(json& collection, json record) {
  const std::string model = record.at("model").get<std::string>();
  merge_into(collection, json{{model, std::move(record)}});
}
