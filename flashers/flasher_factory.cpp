#include "flashers/flasher_factory.hpp"

#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/diagnostics.hpp"
#include "config/json_utils.hpp"
#include "flashers/dummy_flasher.hpp"
#include "flashers/stm32/stm32_flasher.hpp"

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
  if (method == dante_method) not_built(dante_method);
  if (method == fpga_method) not_built(fpga_method);
  if (method == stm32_method) {
    const std::string location = json_utils::to<std::string>(connection["params"]["location"]);
    const int interface = json_utils::to<int>(connection["params"]["interface"]);
    const int pid = json_utils::to<int>(connection["params"]["pid"]);
    const int vid = json_utils::to<int>(connection["params"]["vid"]);
    return std::make_unique<Stm32Flasher>(vid, pid, interface, location);
  }
  return std::make_unique<DummyFlasher>();
}
