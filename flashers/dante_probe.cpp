/*
 * Checks a module by constructing a DanteFlasher from the description and dropping it again. The
 * constructor does the work, so success means that login, platform detection and the web page
 * query all finished; no TFTP port is bound, as only flash does that.
 */
#include "flashers/dante_probe.hpp"

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "config/json_utils.hpp"
#include "devices/discovery.hpp"
#include "devices/probe_connection.hpp"
#include "flashers/dante_flasher.hpp"

namespace {

// True when the module answers and accepts the credentials; any runtime error means false.
bool probe_dante(const nlohmann::json& description, int /*timeout_ms*/) {
  // Parameters are read outside the try block, so errors in the description reach the caller
  // instead of counting as false.
  const int timeout_ms = json_utils::to<int>(description_param(description, "timeout"));
  const int tftp_port = json_utils::to<int>(description_param(description, "tftp_port"));
  const int port = json_utils::to<int>(description_param(description, "port"));
  const auto password = description_param(description, "password").get<std::string>();
  const auto username = description_param(description, "username").get<std::string>();
  const auto hostname = description_param(description, "hostname").get<std::string>();
  try {
    DanteFlasher module(hostname, port, username, password, tftp_port, static_cast<unsigned long>(timeout_ms));
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

}  // namespace

void register_dante_connection_probe() {
  register_connection_probe(connection_kind::dante_telnet_flash, probe_dante);
}
