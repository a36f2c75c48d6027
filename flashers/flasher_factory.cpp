#include "flashers/flasher_factory.hpp"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "config/diagnostics.hpp"
#include "config/json_utils.hpp"
#include "flashers/dante/dante_flasher.hpp"
#include "flashers/dummy_flasher.hpp"
#include "flashers/fpga/fpga_flasher.hpp"
#include "flashers/stm32/stm32_flasher.hpp"

namespace {

using nlohmann::json;

constexpr const char* dante_method = "danteflasher";
constexpr const char* fpga_method = "fpgaflasher";
constexpr const char* stm32_method = "stm32flasher";

// The chip of the two FTDI flashers, read in the order location, interface, pid, vid.
struct FtdiParams {
  int vid = 0;
  int pid = 0;
  int interface = 0;
  std::string location;
};

FtdiParams ftdi_params(json& params) {
  FtdiParams p;
  p.location = json_utils::to<std::string>(params["location"]);
  p.interface = json_utils::to<int>(params["interface"]);
  p.pid = json_utils::to<int>(params["pid"]);
  p.vid = json_utils::to<int>(params["vid"]);
  return p;
}

}  // namespace

std::unique_ptr<IFlasher> make_flasher(json connection, json component) {
  diagnostics::write_json(connection);
  diagnostics::write_json(component);
  const json& method = component["method"];
  if (method == dante_method) return make_dante_flasher(connection["params"]);
  if (method == fpga_method) {
    FtdiParams p = ftdi_params(connection["params"]);
    return std::make_unique<FpgaFlasher>(p.vid, p.pid, p.interface, std::move(p.location));
  }
  if (method == stm32_method) {
    FtdiParams p = ftdi_params(connection["params"]);
    return std::make_unique<Stm32Flasher>(p.vid, p.pid, p.interface, p.location);
  }
  return std::make_unique<DummyFlasher>();
}
