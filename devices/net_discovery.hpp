#pragma once
// The "net-discovery" connection kind: discovery method and probe over mDNS.
#include <nlohmann/json.hpp>

#include "config/config_document.hpp"
#include "config/json_utils.hpp"

// Runs the mDNS query of a "net-discovery" entry and returns a device collection (null when no
// service answered); sets "$HOSTNAME" and "$IP" in the variable table.
nlohmann::json discover_network_devices(ConfigDocument& config, VariableTable& variables,
                                        const nlohmann::json& entry);

// True when at least one service answers the description's query.
bool probe_network_connection(const nlohmann::json& description);
