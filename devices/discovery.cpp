#include "devices/discovery.hpp"

#include <iostream>
#include <optional>
#include <regex>
#include <stdexcept>

#include <fmt/format.h>

#include "devices/korvex_ftdi_device.hpp"
#include "devices/net_discovery.hpp"

namespace {

using nlohmann::json;

constexpr int interface_a = 1;
constexpr const char* interface_a_text = "1";
constexpr const char* interface_b_text = "2";

constexpr std::string_view reply_not_object_text = "Device identity reply is not a JSON object";
constexpr std::string_view reply_without_id_text = "Device identity reply has no object \"id\"";
constexpr std::string_view identity_without_model_text = "Device identity has no text \"model\"";
constexpr std::string_view identity_with_connections_text = "Device identity carries a member \"connections\"";
constexpr std::string_view missing_member_text = "Connection description has no member \"{}\"";
constexpr std::string_view missing_param_text = "Connection description \"{}\" has no parameter \"{}\"";

// The member, or null when the value is not an object or lacks it; never adds anything.
const json& member_or_null(const json& object, std::string_view name) {
  static const json null_value;
  if (!object.is_object()) {
    return null_value;
  }
  const auto it = object.find(name);
  return it == object.end() ? null_value : *it;
}

// The board at the key: its identity, {"model": ""} when it does not answer in time, nothing when
// the query fails otherwise (the error's text goes to standard output).
std::optional<json> identify_board(int vid, int pid, const std::string& key, int timeout_ms) {
  try {
    KorvexFtdiDevice device(vid, pid, interface_a, key);
    device.timeout_ms = timeout_ms;
    return device_identity_from_reply(device.query_identity());
  } catch (const KorvexFtdiDevice::TimeoutError&) {
    return json{{"model", ""}};
  } catch (const std::exception& error) {
    std::cout << error.what() << std::flush;
    return std::nullopt;
  }
}

json uart_connection(const json& entry, const char* id, const char* interface, const std::string& key) {
  json connection = entry;
  connection["id"] = id;
  connection["checked"] = true;
  connection["params"]["interface"] = interface;
  connection["params"]["location"] = key;
  return connection;
}

json discover_uart_devices(const json& entry) {
  const int vid = json_utils::to<int>(description_param(entry, "vid"));
  const int pid = json_utils::to<int>(description_param(entry, "pid"));
  // Both interfaces belong to one chip and share its key, so one listing serves both: pairing the
  // keys of a second listing by position would give a board another board's FPGA flash when a
  // chip is plugged in or out between the two listings.
  const auto keys = KorvexFtdiDevice::list(vid, pid, interface_a);
  json collection;
  for (const std::string& key : keys) {
    const int timeout_ms = json_utils::to<int>(description_param(entry, "timeout"));
    auto record = identify_board(vid, pid, key, timeout_ms);
    if (!record) {
      continue;
    }
    json& connections = (*record)["connections"];
    connections.push_back(uart_connection(entry, connection_kind::uart_cli, interface_a_text, key));
    connections.push_back(uart_connection(entry, connection_kind::uart_fpga_flash, interface_b_text, key));
    add_device_record(collection, std::move(*record));
  }
  return collection;
}

}  // namespace

json discover_devices(ConfigDocument& config, VariableTable& variables, const json& entry) {
  const json& id = description_member(entry, "id");
  if (id == connection_kind::uart_discovery) {
    return discover_uart_devices(entry);
  }
  if (id == connection_kind::net_discovery) {
    return discover_network_devices(config, variables, entry);
  }
  return nullptr;
}

std::string model_for_network_service(ConfigDocument& config, const std::string& value) {
  const json& devices = config.devices();
  if (!devices.is_object()) {
    return "";
  }
  for (const auto& [model, device] : devices.items()) {
    const json& connections = member_or_null(device, "connections");
    if (!connections.is_array()) {
      continue;
    }
    for (const json& connection : connections) {
      if (member_or_null(connection, "id") != connection_kind::net_discovery) {
        continue;
      }
      const json& params = member_or_null(connection, "params");
      const auto pattern = member_or_null(member_or_null(params, "TXT"), "model").get<std::string>();
      const std::regex recognises(pattern, std::regex::ECMAScript);
      if (std::regex_match(value, recognises)) {
        return model;
      }
    }
  }
  return "";
}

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

json device_identity_from_reply(const json& reply) {
  if (!reply.is_object()) {
    throw std::runtime_error(std::string(reply_not_object_text));
  }
  const auto id = reply.find("id");
  if (id == reply.end() || !id->is_object()) {
    throw std::runtime_error(std::string(reply_without_id_text));
  }
  json identity = normalize_device_identity(*id);
  if (!member_or_null(identity, "model").is_string()) {
    throw std::runtime_error(std::string(identity_without_model_text));
  }
  if (identity.contains("connections")) {
    throw std::runtime_error(std::string(identity_with_connections_text));
  }
  return identity;
}

void add_device_record(json& collection, json record) {
  const std::string model = record.at("model").get<std::string>();
  merge_into(collection, json{{model, std::move(record)}});
}

const json& description_member(const json& description, std::string_view name) {
  if (!description.is_object() || !description.contains(name)) {
    throw std::runtime_error(fmt::format(fmt::runtime(missing_member_text), name));
  }
  return *description.find(name);
}

const json& description_param(const json& description, std::string_view name) {
  const json& params = description_member(description, "params");
  if (!params.is_object() || !params.contains(name)) {
    throw std::runtime_error(fmt::format(fmt::runtime(missing_param_text),
                                         json_utils::to<std::string>(member_or_null(description, "id")), name));
  }
  return *params.find(name);
}
