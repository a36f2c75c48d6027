#include "devices/probe_connection.hpp"

#include <array>
#include <iostream>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "config/json_utils.hpp"
#include "devices/discovery.hpp"
#include "devices/korvex_ftdi_device.hpp"
#include "devices/net_discovery.hpp"

namespace {

using nlohmann::json;

// Kinds that cannot be checked here and must not pass unchecked until their probe is registered.
constexpr std::array kinds_needing_probe = {connection_kind::dante_telnet_flash};

struct ProbeRegistry {
  std::mutex mutex;
  std::map<std::string, ConnectionProbe, std::less<>> probes;
};

ProbeRegistry& registry() {
  static ProbeRegistry instance;
  return instance;
}

ConnectionProbe registered_probe(const std::string& id) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  const auto it = reg.probes.find(id);
  return it == reg.probes.end() ? ConnectionProbe{} : it->second;
}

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

}  // namespace

bool probe_connection(const json& description, int timeout_ms) {
  const json& id = description_member(description, "id");
  if (id == connection_kind::uart_cli) {
    return probe_uart_cli(description, timeout_ms);
  }
  if (id == connection_kind::net_discovery) {
    return probe_network_connection(description);
  }
  const std::string kind = json_utils::to<std::string>(id);
  if (const auto probe = registered_probe(kind)) {
    return probe(description, timeout_ms);
  }
  for (const char* needing : kinds_needing_probe) {
    if (kind == needing) {
      say(fmt::format(fmt::runtime(probe_text::no_probe), kind));
      return false;
    }
  }
  return true;
}

void register_connection_probe(const std::string& id, ConnectionProbe probe) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  if (probe) {
    reg.probes[id] = std::move(probe);
  } else {
    reg.probes.erase(id);
  }
}
