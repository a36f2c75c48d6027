/*
 * Maps a scenario's model name to the factory that builds the device, handing the params on
 * unchanged; the caller owns the result.
 */
#include "sim/model_factory.hpp"

#include <stdexcept>

#include "sim/board_cli.hpp"
#include "sim/external_socket.hpp"
#include "sim/spi_flash_board.hpp"
#include "sim/stm32_bootloader.hpp"

namespace sim {

std::unique_ptr<DeviceModel> make_model(const std::string& name, const nlohmann::json& params) {
  // Null is a valid result, distinct from the throw below for a misspelt name.
  if (name == "none" || name.empty()) return nullptr;
  if (name == "board-cli") return make_board_cli(params);
  if (name == "external") return make_external_socket(params);
  if (name == "stm32") return make_stm32_bootloader(params);
  if (name == "spi-flash") return make_spi_flash_board(params);
  throw std::runtime_error("sim scenario: unknown device model \"" + name + "\"");
}

}  // namespace sim
