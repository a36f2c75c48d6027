/*
 * Picks the search for one configuration entry by its id: the FTDI search needs only the entry,
 * while the mDNS search also gets the document and variables.
 */
#include "devices/discovery.hpp"

#include "devices/connection/connection.hpp"
#include "devices/ftdi/uart_discovery.hpp"
#include "devices/mdns/net_discovery.hpp"

using nlohmann::json;

json discover_devices(ConfigDocument& config, VariableTable& variables, const json& entry, std::stop_token stop) {
  const std::string id = connection_id(entry);
  if (id == connection_kind::uart_discovery) {
    return discover_uart_devices(entry, stop);
  }
  if (id == connection_kind::net_discovery) {
    return discover_network_devices(config, variables, entry, stop);
  }
  return nullptr;
}
