#pragma once
// Catalogue pieces the wizard and session tests share: firmware packages of three files for the
// simulating flasher, the two UART connections of a board, and the rig with that board plugged in.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace test_support {

// The MD5 digest of no bytes, which a file entry whose local copy is /dev/null carries.
inline constexpr const char* empty_md5 = "d41d8cd98f00b204e9800998ecf8427e";

// A package of three files written by the simulating flasher at 1 ms a step through "uart-cli":
// "fpga" (needing FPGA hardware 2 or later) and two of "main" (Controller, Controller boot loader).
// Their URLs point at a closed port and their digests at no file.
nlohmann::json firmware_package(const std::string& version);
// A firmware set of such packages.
nlohmann::json firmware_set(const std::vector<std::string>& versions);
// The catalogue connections of a board on the USB-UART: command line and FPGA flash port.
nlohmann::json uart_connections();
// A rig scenario with one board at USB key 1-2.3 whose command line (interface A) answers with these
// parameters ({"identity": ...} or {"silent": true}).
nlohmann::json board_cli_scenario(const nlohmann::json& board);

}  // namespace test_support
