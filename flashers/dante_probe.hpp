#pragma once
// The connection check of "dante-telnet-flash" descriptions: log in to the module and leave again.

// Installs the check in the connection-probe registry of devices/probe_connection.hpp. The
// program calls it once at start-up.
void register_dante_connection_probe();
