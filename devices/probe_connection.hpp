#pragma once
// Checks that a connection description reaches its device before it is used.
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace probe_text {
inline constexpr std::string_view usb_not_connected = "USB not connected";
inline constexpr std::string_view uart_not_found = "No UART device found: ";
inline constexpr std::string_view uart_timeout = "UART found, but timeout (not powered up/not programmed?): ";
inline constexpr std::string_view uart_comm_error = "Comm Error on UART: ";
}  // namespace probe_text

// True when the description reaches its device; failures are explained on standard output.
// "uart-cli" opens the board and runs its identity query within timeout_ms; "net-discovery" asks
// mDNS; "dante-telnet-flash" logs in to the module's shell and leaves; any other kind is taken as
// reachable. A description whose "id" or parameters cannot be read raises ConnectionParamError
// (devices/connection) before anything is opened.
bool probe_connection(const nlohmann::json& description, int timeout_ms);
// The same check for a caller that can stop it: a stop request ends the Dante login at once
// (false). The other checks run to their end: "uart-cli" within timeout_ms, "net-discovery"
// within its query's bound (four times its "timeout", at most a minute). (A name of its own, not
// an overload, so that either can be handed on as a function.)
bool stoppable_probe_connection(const nlohmann::json& description, int timeout_ms, std::stop_token stop);
