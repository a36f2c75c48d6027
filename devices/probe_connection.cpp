/*
 * Chooses a check by the connection's id and tells whether the device behind the description can
 * be reached. The serial and Dante checks read their parameters before their try blocks, so a bad
 * parameter reaches the caller as an exception, while runtime errors from talking to the device
 * become false. The serial check also prints the reason.
 */
#include "devices/probe_connection.hpp"

#include <iostream>
#include <utility>

#include <fmt/format.h>

#include "devices/connection/connection.hpp"
#include "devices/connection/connection_params.hpp"
#include "devices/dante/module_session.hpp"
#include "devices/ftdi/korvex_ftdi_device.hpp"
#include "devices/mdns/net_discovery.hpp"

namespace {

using nlohmann::json;

constexpr std::string_view exit_command = "exit\r\n";

void say(std::string_view prefix, const char* detail = "") {
  std::cout << prefix << detail << std::flush;
}

bool probe_uart_cli(const json& description, int timeout_ms) {
  const FtdiChipParams chip = read_ftdi_chip_params(description);
  // No location means there is no chip to open, so the check ends before any device object is
  // built.
  if (!chip.location) {
    say(probe_text::usb_not_connected);
    return false;
  }
  try {
    KorvexFtdiDevice device(chip.vid, chip.pid, chip.interface, *chip.location);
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
    // Must stay the last handler: placed earlier, it would catch the specific device errors and
    // their prefixes would be lost.
    say("", error.what());
  }
  return false;
}

// True when the module answers and accepts the credentials; any runtime error means false.
bool probe_dante(const json& description, std::stop_token stop) {
  const DanteTelnetParams module = read_dante_telnet_params(description);
  try {
    DanteModuleSession session(module.hostname, module.port, module.username, module.password,
                               static_cast<unsigned long>(module.timeout_ms), std::move(stop));
    // Getting here means the session's constructor threw nothing; a failure to send the command
    // still counts as unreachable.
    session.send_raw(exit_command);
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

}  // namespace

bool probe_connection(const json& description, int timeout_ms) {
  // An empty stop token has no stop source, so this variant can never be cancelled.
  return stoppable_probe_connection(description, timeout_ms, {});
}

bool stoppable_probe_connection(const json& description, int timeout_ms, std::stop_token stop) {
  const std::string id = connection_id(description);
  if (id == connection_kind::uart_cli) {
    return probe_uart_cli(description, timeout_ms);
  }
  if (id == connection_kind::net_discovery) {
    return probe_network_connection(description);
  }
  if (id == connection_kind::dante_telnet_flash) {
    return probe_dante(description, std::move(stop));
  }
  return true;
}
