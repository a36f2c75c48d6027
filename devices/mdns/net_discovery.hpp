#pragma once
// The "net-discovery" connection kind: discovery method and probe over mDNS.
#include <string>

#include <nlohmann/json.hpp>

#include "config/config_document.hpp"
#include "config/json_utils.hpp"

// Runs the mDNS query of a "net-discovery" entry and returns a device collection (null when no
// service answered). Two modules of one model leave one record with both connections. Clears
// "$HOSTNAME" and "$IP" and, when exactly one module answered, sets them from its record.
nlohmann::json discover_network_devices(ConfigDocument& config, VariableTable& variables,
                                        const nlohmann::json& entry);

// The catalogue model whose "net-discovery" connection's TXT "model" pattern matches the whole
// value (models in ascending order, connections in array order); "" when none does. Such a
// connection without a text "TXT" "model" raises ConnectionParamError.
std::string model_for_network_service(ConfigDocument& config, const std::string& value);

// True when at least one service answers the description's query.
bool probe_network_connection(const nlohmann::json& description);

// Forgets the network device of an earlier search: removes "$HOSTNAME" and "$IP".
void clear_network_variables(VariableTable& variables);

// Sets "$HOSTNAME" and "$IP" from the record's own "net-discovery" connection (its "params"
// "hostname" and "ip"); a record without one leaves both unset.
void set_network_variables(VariableTable& variables, const nlohmann::json& record);
