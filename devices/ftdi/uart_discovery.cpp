#include "devices/ftdi/uart_discovery.hpp"

#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "devices/connection/connection.hpp"
#include "devices/connection/connection_params.hpp"
#include "devices/connection/device_record.hpp"
#include "devices/ftdi/korvex_ftdi_device.hpp"

namespace {

using nlohmann::json;

constexpr int interface_a = 1;
constexpr const char* interface_a_text = "1";
constexpr const char* interface_b_text = "2";

constexpr std::string_view reply_not_object_text = "Device identity reply is not a JSON object";
constexpr std::string_view reply_without_id_text = "Device identity reply has no object \"id\"";
constexpr std::string_view identity_without_model_text = "Device identity has no text \"model\"";
constexpr std::string_view identity_with_connections_text = "Device identity carries a member \"connections\"";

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

}  // namespace

json discover_uart_devices(const json& entry, std::stop_token stop) {
  const UartDiscoveryParams params = read_uart_discovery_params(entry);
  // Both interfaces belong to one chip and share its key, so one listing serves both: pairing the
  // keys of a second listing by position would give a board another board's FPGA flash when a
  // chip is plugged in or out between the two listings.
  const auto keys = KorvexFtdiDevice::list(params.vid, params.pid, interface_a);
  json collection;
  for (const std::string& key : keys) {
    if (stop.stop_requested()) return nullptr;
    auto record = identify_board(params.vid, params.pid, key, params.timeout_ms);
    if (!record) {
      continue;
    }
    json& connections = (*record)["connections"];
    connections.push_back(uart_connection(entry, connection_kind::uart_cli, interface_a_text, key));
    connections.push_back(uart_connection(entry, connection_kind::uart_fpga_flash, interface_b_text, key));
    add_device_record(collection, std::move(*record));
  }
  if (stop.stop_requested()) return nullptr;
  return collection;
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
  const auto model = identity.find("model");
  if (model == identity.end() || !model->is_string()) {
    throw std::runtime_error(std::string(identity_without_model_text));
  }
  if (identity.contains("connections")) {
    throw std::runtime_error(std::string(identity_with_connections_text));
  }
  return identity;
}
