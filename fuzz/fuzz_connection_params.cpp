// A connection description as a catalogue may write it, read by every kind's reader. A reader
// either gives values within their ranges or raises ConnectionParamError, whose text never holds
// the module's password; anything else is a finding.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "devices/connection/connection.hpp"
#include "devices/connection/connection_params.hpp"

namespace {

using nlohmann::json;

void check_usb_ids(int vid, int pid) {
  if (vid < 0 || vid > 0xFFFF || pid < 0 || pid > 0xFFFF) __builtin_trap();
}

// The password, when no other part of the description holds its text (an error may show those).
std::string password_of(const json& description) {
  if (!description.is_object()) return {};
  const auto params = description.find("params");
  if (params == description.end() || !params->is_object()) return {};
  const auto password = params->find("password");
  if (password == params->end() || !password->is_string() || password->get_ref<const std::string&>().size() < 4) {
    return {};
  }
  const std::string text = password->get<std::string>();
  json rest = description;
  rest["params"].erase("password");
  return rest.dump(-1, ' ', false, json::error_handler_t::replace).find(text) == std::string::npos ? text : "";
}

template <typename Read>
void run(const json& description, const std::string& password, Read read) {
  try {
    read(description);
  } catch (const ConnectionParamError& error) {
    if (!password.empty() && std::string(error.what()).find(password) != std::string::npos) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const json description = json::parse(data, data + size, nullptr, false);
  if (description.is_discarded()) return 0;
  const std::string password = password_of(description);
  run(description, password, [](const json& d) {
    const auto p = read_uart_discovery_params(d);
    check_usb_ids(p.vid, p.pid);
    if (p.timeout_ms < 0) __builtin_trap();
  });
  run(description, password, [](const json& d) {
    const auto p = read_ftdi_chip_params(d);
    check_usb_ids(p.vid, p.pid);
    if (p.interface < 0 || p.interface > 4) __builtin_trap();
  });
  run(description, password, [](const json& d) {
    if (read_net_discovery_params(d).timeout_ms < 0) __builtin_trap();
  });
  run(description, password, [](const json& d) { read_net_discovery_model_pattern(d); });
  run(description, password, [](const json& d) {
    const auto p = read_dante_telnet_params(d);
    if (p.port < 1 || p.port > 65535 || p.tftp_port < 1 || p.tftp_port > 65535 || p.timeout_ms < 0) __builtin_trap();
  });
  run(description, password, [](const json& d) { connection_id(d); });
  return 0;
}
