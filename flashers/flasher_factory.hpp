#pragma once
// Builds the flasher a firmware component names in its "method".
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "flashers/iflasher.hpp"

// Writes the connection and then the component to standard output (masked diagnostics), then
// builds the flasher of the component's "method" from the connection's "params": "danteflasher",
// "fpgaflasher" and "stm32flasher" name the real ones, anything else (or nothing) the simulating
// DummyFlasher. A parameter of the wrong type raises the JSON library's or the conversion's error
// and nothing is built.
std::unique_ptr<IFlasher> make_flasher(nlohmann::json connection, nlohmann::json component);
