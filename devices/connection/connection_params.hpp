#pragma once
// The one reader of the "params" of connection descriptions: a record and a function per kind,
// used alike by the discovery methods, the connection checks and the flasher factory, so that a
// description one of them accepts is accepted by all.
//
// The rules, the same for every kind and every user:
// - Numbers are JSON numbers or numeric texts with C's base prefixes, converted through
//   json_utils::to<int>: "vid": "0x0403" and "vid": 1027 read alike, "010" is octal. Refused:
//   booleans, fractions, and texts holding anything else ("80 ", "1000ms", "").
// - Text only: "hostname", "username", "password", "SRV", "location" and the "TXT" patterns must
//   be JSON strings; a number is refused there.
// - Text only as well: the "timeout" of "dante-telnet-flash" must be a numeric text ("60000"); a JSON
//   number is refused there, by the connection check as by the flasher.
// - Every missing, mistyped or out-of-range value raises ConnectionParamError (connection.hpp),
//   which never shows the password. Reading never changes the description.
// - The readers do not look at the "id": a flasher takes the connection its file entry names,
//   whatever that connection's "id" is.
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "devices/connection/connection.hpp"

// The largest "timeout" each kind accepts; a larger one is refused, the error naming the range.
// A board answers its identity query within a second (the built-in document gives 1000 ms): 15 s
// is the most any search method waits for an answer (mDNS cuts its silence to the same).
inline constexpr int max_uart_timeout_ms = 15000;
// A module answers its shell within a second; the longest it is silent outside programming is its
// check of the whole image after the download, some seconds. Catalogues give 60000 ms; twice that
// is the most. Programming has a bound of its own, not this one.
inline constexpr int max_dante_timeout_ms = 120000;

// "uart-*", the discovery method over FTDI chips. Its "interface" ("*") is not read.
struct UartDiscoveryParams {
  int vid = 0;         // 0..0xFFFF
  int pid = 0;         // 0..0xFFFF
  int timeout_ms = 0;  // identity query per board, 0..max_uart_timeout_ms
};
UartDiscoveryParams read_uart_discovery_params(const nlohmann::json& description);

// "uart-cli", "uart-fpgaflash", and the connection of the FPGA and STM32 flashers: one interface
// of one FTDI chip.
struct FtdiChipParams {
  int vid = 0;        // 0..0xFFFF
  int pid = 0;        // 0..0xFFFF
  int interface = 0;  // 0 any, 1 A, 2 B, 3 C, 4 D
  // The chip's device key ("1-2.3"); "" names the first chip with these ids. Missing or null:
  // the device is not known to be plugged in.
  std::optional<std::string> location;
};
FtdiChipParams read_ftdi_chip_params(const nlohmann::json& description);

// "net-discovery": the mDNS query, and what discovery found.
struct NetDiscoveryParams {
  std::string service_type;                // "SRV"
  std::map<std::string, std::string> txt;  // "TXT": key -> pattern; missing or null filters nothing
  int timeout_ms = 0;                      // "timeout", 0 or more
};
NetDiscoveryParams read_net_discovery_params(const nlohmann::json& description);

// The "TXT" "model" pattern through which a catalogue's "net-discovery" connection recognises its
// model. Only "params"."TXT" is read; "model" must be there.
std::string read_net_discovery_model_pattern(const nlohmann::json& description);

// "dante-telnet-flash": the telnet login to a Dante module and the TFTP port it fetches from.
struct DanteTelnetParams {
  std::string hostname;
  int port = 0;  // 1..65535
  std::string username;
  std::string password;
  int tftp_port = 0;   // 1..65535
  int timeout_ms = 0;  // a numeric text, 0..max_dante_timeout_ms
};
DanteTelnetParams read_dante_telnet_params(const nlohmann::json& description);

// A whole JSON number, or a numeric text, as every number above is read; nullopt for anything
// else. std::out_of_range beyond the int range. For members outside connections that follow the
// same rule (the file entry's "step_ms").
std::optional<int> numeric_value(const nlohmann::json& value);
