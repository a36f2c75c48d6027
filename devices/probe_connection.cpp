#include "devices/probe_connection.hpp"

#include <iostream>

#include <fmt/format.h>

#include "config/json_utils.hpp"
#include "devices/connection/connection.hpp"
#include "devices/dante/module_session.hpp"
#include "devices/ftdi/korvex_ftdi_device.hpp"
#include "devices/mdns/net_discovery.hpp"

namespace {

using nlohmann::json;

void say(std::string_view prefix, const char* detail = "") {
  std::cout << prefix << detail << std::flush;
}

bool probe_uart_cli(const json& description, int timeout_ms) {
  const int vid = json_utils::to<int>(description_param(description, "vid"));
  const int pid = json_utils::to<int>(description_param(description, "pid"));
  const int interface = json_utils::to<int>(description_param(description, "interface"));
  const json& params = description_member(description, "params");
  if (!params.contains("location")) {
    say(probe_text::usb_not_connected);
    return false;
  }
  const std::string location = json_utils::to<std::string>(*params.find("location"));
  try {
    KorvexFtdiDevice device(vid, pid, interface, location);
    device.timeout_ms = timeout_ms;
    device.query_identity();
    return true;
  } catch (const KorvexFtdiDevice::NotFoundError& error) {
    say(probe_text::uart_not_found, error.what());
  } catch (const KorvexFtdiDevice::TimeoutError& error) {
    say(probe_text::uart_timeout, error.what());
  } catch (const KorvexFtdiDevice::CommunicationError& error) {
    say(probe_text::uart_comm_error, error.what());
  } catch (const std::exception& error) {
    say("", error.what());
  }
  return false;
}

// True when the module answers and accepts the credentials; any runtime error means false.
bool probe_dante(const json& description) {
  const int timeout_ms = json_utils::to<int>(description_param(description, "timeout"));
  const int port = json_utils::to<int>(description_param(description, "port"));
  const auto password = description_param(description, "password").get<std::string>();
  const auto username = description_param(description, "username").get<std::string>();
  const auto hostname = description_param(description, "hostname").get<std::string>();
  try {
    DanteModuleSession module(hostname, port, username, password, static_cast<unsigned long>(timeout_ms));
    module.send_raw("exit\r\n");
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

}  // namespace

bool probe_connection(const json& description, int timeout_ms) {
  const json& id = description_member(description, "id");
  if (id == connection_kind::uart_cli) {
    return probe_uart_cli(description, timeout_ms);
  }
  if (id == connection_kind::net_discovery) {
    return probe_network_connection(description);
  }
  if (id == connection_kind::dante_telnet_flash) {
    return probe_dante(description);
  }
  return true;
}
