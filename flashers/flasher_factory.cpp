#include "flashers/flasher_factory.hpp"

#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/diagnostics.hpp"
#include "config/json_utils.hpp"
#include "flashers/dante_flasher.hpp"
#include "flashers/dummy_flasher.hpp"

namespace {

using nlohmann::json;

constexpr const char* dante_method = "danteflasher";
constexpr const char* fpga_method = "fpgaflasher";
constexpr const char* stm32_method = "stm32flasher";

[[noreturn]] void not_built(const std::string& method) {
  throw std::runtime_error(fmt::format("The flasher \"{}\" is not part of this build", method));
}

}  // namespace

std::unique_ptr<IFlasher> make_flasher(json connection, json component) {
  diagnostics::write_json(connection);
  diagnostics::write_json(component);
  const json& method = component["method"];
  if (method == dante_method) return make_dante_flasher(connection["params"]);
  if (method == fpga_method) not_built(fpga_method);
  if (method == stm32_method) not_built(stm32_method);
  return std::make_unique<DummyFlasher>();
}
