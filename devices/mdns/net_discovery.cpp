/*
 * Turns the answers to one mDNS query into device records and keeps the two variables that hold
 * the address of the chosen network device. Each service is matched against the catalogue's TXT
 * patterns, wrapped in a copy of the entry that asked for it and merged into one collection. A
 * search clears the variables before it queries, so no address of an earlier device survives a
 * search that finds none or several. A refusal travels inside the connection itself, where the
 * variable setter and the refusal lookup both read it.
 */
#include "devices/mdns/net_discovery.hpp"

#include <regex>
#include <string>

#include "devices/connection/connection.hpp"
#include "devices/connection/connection_params.hpp"
#include "devices/connection/device_record.hpp"
#include "devices/mdns/mdns.hpp"

namespace {

using nlohmann::json;

constexpr const char* hostname_variable = "$HOSTNAME";
constexpr const char* ip_variable = "$IP";
constexpr const char* txt_model_key = "model";

// The member, or null when the value is not an object or lacks it; never adds anything.
const json& member_or_null(const json& object, std::string_view name) {
  // Static because the function returns a reference, which must outlive the call. The other result
  // points into the object passed in, so that object must outlive its use.
  static const json null_value;
  if (!object.is_object()) {
    return null_value;
  }
  const auto it = object.find(name);
  return it == object.end() ? null_value : *it;
}

// The record's "net-discovery" connection, or nullptr.
const json* network_connection(const json& record) {
  if (!record.is_object()) return nullptr;
  const auto connections = record.find("connections");
  if (connections == record.end() || !connections->is_array()) return nullptr;
  for (const json& connection : *connections) {
    // The object check comes first because value() throws on any other JSON type; a missing "id"
    // becomes null and matches no kind.
    if (connection.is_object() && connection.value("id", json()) == connection_kind::net_discovery) return &connection;
  }
  return nullptr;
}

// The mDNS query of a "net-discovery" description.
std::vector<MdnsService> run(const json& description) {
  const NetDiscoveryParams query = read_net_discovery_params(description);
  return mdns_discover(query.service_type, query.txt, query.timeout_ms);
}

}  // namespace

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
      const std::string pattern = read_net_discovery_model_pattern(connection);
      const std::regex recognises(pattern, std::regex::ECMAScript);
      // regex_match needs the whole value to fit: the pattern "AB" accepts "AB" but not "AB-2". A
      // malformed pattern throws std::regex_error from the constructor above.
      if (std::regex_match(value, recognises)) {
        return model;
      }
    }
  }
  return "";
}

json discover_network_devices(ConfigDocument& config, VariableTable& variables, const json& entry) {
  clear_network_variables(variables);
  const auto services = run(entry);
  json collection;
  for (const MdnsService& service : services) {
    json connection = entry;
    connection["checked"] = true;
    // operator[] creates "params" when the entry has none, and other parameters of the entry are
    // kept.
    connection["params"]["ip"] = service.address;
    connection["params"]["hostname"] = service.host;
    if (service.ipv6_only) {
      connection[refusal_member] = text_ipv6_only;
    }
    const auto model_entry = service.txt.find(txt_model_key);
    // A service without the TXT key is looked up as "", so it gets a model only from a pattern
    // that accepts empty text.
    const std::string model =
        model_for_network_service(config, model_entry == service.txt.end() ? std::string() : model_entry->second);
    add_device_record(collection, json{{"model", model}, {"connections", json::array({std::move(connection)})}});
  }
  // Only a single module says unambiguously where "$HOSTNAME" and "$IP" point; with several, the
  // search sets them from the record the user chooses.
  if (services.size() == 1) {
    set_network_variables(variables, collection.begin().value());
  }
  return collection;
}

std::string network_refusal(const json& record) {
  const json* connection = network_connection(record);
  if (connection == nullptr) return "";
  const json& refusal = member_or_null(*connection, refusal_member);
  return refusal.is_string() ? refusal.get<std::string>() : "";
}

bool probe_network_connection(const json& description) { return !run(description).empty(); }

void clear_network_variables(VariableTable& variables) {
  variables.erase(hostname_variable);
  variables.erase(ip_variable);
}

void set_network_variables(VariableTable& variables, const json& record) {
  clear_network_variables(variables);
  const json* connection = network_connection(record);
  // The variables are already cleared here, so an early return leaves both unset, not stale.
  if (connection == nullptr || connection->contains(refusal_member)) return;
  const json& params = member_or_null(*connection, "params");
  if (const json& host = member_or_null(params, "hostname"); host.is_string()) {
    variables[hostname_variable] = host.get<std::string>();
  }
  if (const json& ip = member_or_null(params, "ip"); ip.is_string()) {
    variables[ip_variable] = ip.get<std::string>();
  }
}
