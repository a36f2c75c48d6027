#pragma once
// The connections a model's firmware files name, read when the device is connected as their
// flashers will read them when the update runs: a catalogue the search accepts is one the
// flashers accept, and a fault in it is said before anything is downloaded.
#include <string>

#include <nlohmann/json.hpp>

#include "config/json_utils.hpp"

namespace flasher_connection_text {
inline constexpr const char* refusal =
    "The firmware list cannot be used for this device: the file {} of version {} names a connection that its "
    "flasher cannot use. {}";
}  // namespace flasher_connection_text

// Reads every file entry of the model entry's "firmware" (version -> {"components": {component ->
// [entries]}}) that names one of `connections` by its "id", with that connection, as
// read_flasher_request does (variables substituted in both). "" when all read; otherwise the
// refusal for the first that does not, naming the file, its version and the parameter
// (ConnectionParamError's text):
//   The firmware list cannot be used for this device: the file fpga-3.2.bin of version 3.2 names a
//   connection that its flasher cannot use. Connection "uart-fpgaflash": parameter "interface"
//   must be a number from 0 to 4, got "7"
// An entry whose connection is not among `connections`, or whose flasher method is unknown (there
// is no reader to read it with), is left to the update plan, which refuses it when it is ticked.
std::string flasher_connection_refusal(const nlohmann::json& model_entry, const nlohmann::json& connections,
                                       const VariableTable& variables);
