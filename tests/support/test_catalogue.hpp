#pragma once
// Catalogue pieces the wizard and session tests share: firmware packages of three files for the
// simulating flasher, and the two UART connections of a board.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace test_support {

// A package of three files written by the simulating flasher at 1 ms a step through "uart-cli":
// "fpga" (needing FPGA hardware 2 or later) and two of "main" (Controller, Controller boot loader).
// Their URLs point at a closed port and their digests at no file.
nlohmann::json firmware_package(const std::string& version);
// A firmware set of such packages.
nlohmann::json firmware_set(const std::vector<std::string>& versions);
// The catalogue connections of a board on the USB-UART: command line and FPGA flash port.
nlohmann::json uart_connections();

}  // namespace test_support
