#pragma once
// Discovery methods, device records and the reading of connection descriptions.
//
// A connection description is {"id", "type", "params", "hint", "checked"}; its "id" names the kind.
// A device record is a board's identity plus "model" and "connections"; a device collection maps
// model names to device records.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/config_document.hpp"
#include "config/json_utils.hpp"

namespace connection_kind {
inline constexpr const char* uart_discovery = "uart-*";
inline constexpr const char* uart_cli = "uart-cli";
inline constexpr const char* uart_fpga_flash = "uart-fpgaflash";
inline constexpr const char* net_discovery = "net-discovery";
inline constexpr const char* dante_telnet_flash = "dante-telnet-flash";
}  // namespace connection_kind

// Runs one "autoconnect" entry and returns its device collection, or null when it found nothing or
// the entry's "id" names no discovery method. "uart-*" lists the FTDI chips and asks each board for
// its identity; "net-discovery" asks mDNS and clears "$HOSTNAME" and "$IP", setting them when exactly
// one module answered.
nlohmann::json discover_devices(ConfigDocument& config, VariableTable& variables, const nlohmann::json& entry);

// The catalogue model whose "net-discovery" connection's TXT "model" pattern matches the whole
// value (models in ascending order, connections in array order); "" when none does. A pattern that
// is not a string raises the JSON library's type error.
std::string model_for_network_service(ConfigDocument& config, const std::string& value);

// A copy of the identity in which a "web" member that is not an object holding "fw" becomes
// {"fw": previous value}, so that every component reports its version the same way.
nlohmann::json normalize_device_identity(const nlohmann::json& identity);

// The device's identity from its parsed reply to "id": the reply's object "id", normalised. Raises
// a runtime error when the reply is not an object, its "id" is not an object, the identity has no
// text "model", or it carries "connections" (that member belongs to the updater).
nlohmann::json device_identity_from_reply(const nlohmann::json& reply);

// Adds the record to the collection under its "model". A second record of a model already there
// is merged into the first (merge_into: its identity members replace, its connections are
// appended), so that two devices of one model leave two connections of one kind in one record
// and the search refuses to guess which of them the user means.
void add_device_record(nlohmann::json& collection, nlohmann::json record);

// A member of a connection description, and a member of its "params"; a runtime error naming the
// member when it is missing.
const nlohmann::json& description_member(const nlohmann::json& description, std::string_view name);
const nlohmann::json& description_param(const nlohmann::json& description, std::string_view name);
