#pragma once
// The "uart-*" discovery method: lists the FTDI chips of the entry's vendor and product and asks
// each board on its first interface for its identity.
#include <stop_token>

#include <nlohmann/json.hpp>

// The device collection of the boards found (null when none answered). A board that does not
// answer in time is recorded with the model ""; one whose query fails otherwise is left out (the
// error's text goes to standard output). Every record gets a "uart-cli" connection (interface 1)
// and a "uart-fpgaflash" connection (interface 2) with the chip's key as "location". A stop request
// is looked at before each board is asked; the result is then null.
nlohmann::json discover_uart_devices(const nlohmann::json& entry, std::stop_token stop = {});

// The device's identity from its parsed reply to "id": the reply's object "id", normalised. Raises
// a runtime error when the reply is not an object, its "id" is not an object, the identity has no
// text "model", or it carries "connections" (that member belongs to the updater).
nlohmann::json device_identity_from_reply(const nlohmann::json& reply);
