#pragma once
// The "net-discovery" connection kind: discovery method and probe over mDNS.
#include <string>

#include <nlohmann/json.hpp>

#include "config/config_document.hpp"
#include "config/json_utils.hpp"

// Shown instead of updating a module that answered only over IPv6: the telnet login and the TFTP
// transfer of the update need its IPv4 address.
inline constexpr const char* text_ipv6_only = "This module answers only over IPv6, which the update cannot use yet.";
// The member of a discovered "net-discovery" connection that holds why its module cannot be updated.
inline constexpr const char* refusal_member = "refusal";

// Runs the mDNS query of a "net-discovery" entry and returns a device collection (null when no
// service answered). Two modules of one model leave one record with both connections, and so does
// one instance answered by two hosts that do not confirm each other (a spoofer among them): the
// search refuses such a record. A module that answered only over IPv6 keeps its IPv6 address in
// "ip" and carries text_ipv6_only under refusal_member. Clears "$HOSTNAME" and "$IP" and, when
// exactly one usable module answered, sets them from its record.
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

// Why the record's module cannot be updated (text_ipv6_only), or "" when nothing stands against it:
// for the search to show before it connects.
std::string network_refusal(const nlohmann::json& record);

// Sets "$HOSTNAME" and "$IP" from the record's own "net-discovery" connection (its "params"
// "hostname" and "ip"); a record without one, or whose connection carries a refusal, leaves both
// unset.
void set_network_variables(VariableTable& variables, const nlohmann::json& record);
