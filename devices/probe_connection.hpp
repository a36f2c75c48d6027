#pragma once
// Checks that a connection description reaches its device before it is used.
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace probe_text {
inline constexpr std::string_view usb_not_connected = "USB not connected";
inline constexpr std::string_view uart_not_found = "No UART device found: ";
inline constexpr std::string_view uart_timeout = "UART found, but timeout (not powered up/not programmed?): ";
inline constexpr std::string_view uart_comm_error = "Comm Error on UART: ";
inline constexpr std::string_view no_probe = "No check is available for connection \"{}\"";
}  // namespace probe_text

// True when the description reaches its device; failures are explained on standard output.
// "uart-cli" opens the board and runs its identity query within timeout_ms; "net-discovery" asks
// mDNS; a kind with a registered probe is checked by it; "dante-telnet-flash" without a registered
// probe fails; any other kind is taken as reachable. Errors while reading the description's
// parameters are raised.
bool probe_connection(const nlohmann::json& description, int timeout_ms);

// A check for a connection kind that is implemented above this layer (the Dante module's telnet
// login lives with its flasher). The application registers it at start-up.
using ConnectionProbe = std::function<bool(const nlohmann::json& description, int timeout_ms)>;

// Installs the probe for the kind, replacing an earlier one; an empty function removes it. Kinds
// that this layer checks itself ("uart-cli", "net-discovery") are not taken from the registry.
void register_connection_probe(const std::string& id, ConnectionProbe probe);
