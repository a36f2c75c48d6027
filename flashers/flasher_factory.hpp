#pragma once
// Builds the flasher a firmware file entry names in its "method".
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "config/download.hpp"
#include "devices/connection/connection_params.hpp"
#include "flashers/iflasher.hpp"

namespace flasher_method {
inline constexpr const char* dante = "danteflasher";
inline constexpr const char* fpga = "fpgaflasher";
inline constexpr const char* stm32 = "stm32flasher";
inline constexpr const char* simulated = "simulated";
}  // namespace flasher_method

namespace factory_text {
inline constexpr std::string_view unknown_method = "No flasher is known for method {}";
inline constexpr std::string_view no_method = "The file entry names no flasher method";
inline constexpr std::string_view bad_step = "The file entry's \"step_ms\" must be a number from 0 to 1000, got {}";
}  // namespace factory_text

// What a file entry asks to be written with: its flasher method and the typed parameters of its
// connection (the FTDI chip of "fpgaflasher" and "stm32flasher", the module login of
// "danteflasher", nothing for "simulated").
struct FlasherRequest {
  std::string method;
  std::variant<std::monostate, FtdiChipParams, DanteTelnetParams> connection;
  std::chrono::milliseconds step{100};  // "simulated": the time of each of its 90 steps
  ExpectedDigests image;                // "fpgaflasher": the entry's "md5" and "sha256", checked on the bytes it writes
};

// Reads what a file entry and its connection ask for as make_flasher does, touching no device and
// writing nothing, so that a plan can refuse a file before anything is written. Raises what
// make_flasher raises for the method, "step_ms" and the parameters.
FlasherRequest read_flasher_request(const nlohmann::json& connection, const nlohmann::json& component);

// Builds the flasher of a request (the Dante flasher logs in here). A request of a method that
// read_flasher_request refuses is refused here alike.
std::unique_ptr<IFlasher> make_flasher(const FlasherRequest& request);

// Writes the connection and then the file entry to standard output (masked diagnostics), then
// builds the flasher of the entry's "method" from the connection's "params", read through
// devices/connection/connection_params.hpp:
//   "danteflasher"  DanteFlasher from the "dante-telnet-flash" parameters (it logs in here);
//   "fpgaflasher", "stm32flasher"  from the FTDI chip parameters ("location" missing: the first chip);
//   "simulated"  the simulating DummyFlasher, in a program that carries it (below); the entry's
//                optional "step_ms" (a number or numeric text, 0..1000, default 100) is the time
//                of each of its 90 steps.
// Raises IFlasher::Error for a missing or unknown method ("No flasher is known for method
// \"dummy\"") and a bad "step_ms", ConnectionParamError for a bad parameter, and whatever the
// flasher's constructor raises; nothing is built then.
std::unique_ptr<IFlasher> make_flasher(const nlohmann::json& connection, const nlohmann::json& component);

// The simulating flasher writes nothing and reports success, so it is no part of this library: the
// programs that may use it (the -sim programs and the test binaries) link the library
// korvex_simulated_flasher, which hands these functions to the factory when the program starts.
// In every other program, the installed ones among them, "simulated" is an unknown method.
struct SimulatedFlasherMethod {
  // The time of each step from the file entry's "step_ms"; raises IFlasher::Error when it is bad.
  std::chrono::milliseconds (*read_step)(const nlohmann::json& component) = nullptr;
  std::unique_ptr<IFlasher> (*make)(std::chrono::milliseconds step) = nullptr;
};
void provide_simulated_flasher(const SimulatedFlasherMethod& method);
