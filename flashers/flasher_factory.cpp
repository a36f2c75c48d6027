#include "flashers/flasher_factory.hpp"

#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/diagnostics.hpp"
#include "config/json_utils.hpp"
#include "flashers/dummy_flasher.hpp"
#include "flashers/fpga_flasher.hpp"

namespace {

using nlohmann::json;

constexpr const char* dante_method = "danteflasher";
constexpr const char* fpga_method = "fpgaflasher";
constexpr const char* stm32_method = "stm32flasher";

// A method whose flasher this build does not contain fails by name instead of falling back to the
// simulating flasher, so a catalogue entry never pretends to have written a device.
constexpr const char* not_built_text = "The flasher \"{}\" is not part of this build";

[[noreturn]] void not_built(const std::string& method) {
  throw std::runtime_error(fmt::format(fmt::runtime(not_built_text), method));
}

}  // namespace

std::unique_ptr<IFlasher> make_flasher(json connection, json component) {
  diagnostics::write_json(connection);
  diagnostics::write_json(component);
  const json& method = component["method"];
  if (method == dante_method) not_built(dante_method);
  if (method == fpga_method) {
    json& params = connection["params"];
    std::string location = json_utils::to<std::string>(params["location"]);
    const int interface = json_utils::to<int>(params["interface"]);
    const int pid = json_utils::to<int>(params["pid"]);
    return std::make_unique<FpgaFlasher>(json_utils::to<int>(params["vid"]), pid, interface, std::move(location));
  }
  if (method == stm32_method) not_built(stm32_method);
  return std::make_unique<DummyFlasher>();
}
