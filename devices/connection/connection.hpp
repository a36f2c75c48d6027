#pragma once
// Connection descriptions: {"id", "type", "params", "hint", "checked"}. The "id" names the kind of
// connection; "params" says how to reach the device.
#include <string_view>

#include <nlohmann/json.hpp>

namespace connection_kind {
inline constexpr const char* uart_discovery = "uart-*";
inline constexpr const char* uart_cli = "uart-cli";
inline constexpr const char* uart_fpga_flash = "uart-fpgaflash";
inline constexpr const char* net_discovery = "net-discovery";
inline constexpr const char* dante_telnet_flash = "dante-telnet-flash";
}  // namespace connection_kind

// A member of a connection description, and a member of its "params"; a runtime error naming the
// member when it is missing.
const nlohmann::json& description_member(const nlohmann::json& description, std::string_view name);
const nlohmann::json& description_param(const nlohmann::json& description, std::string_view name);
