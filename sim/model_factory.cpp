#include "sim/model_factory.hpp"

#include <stdexcept>

#include "sim/board_cli.hpp"
#include "sim/external_socket.hpp"
#if KORVEX_SIM_HAS_STM32
#include "sim/stm32_bootloader.hpp"
#endif
#if KORVEX_SIM_HAS_SPI_FLASH
#include "sim/spi_flash_board.hpp"
#endif

namespace sim {

std::unique_ptr<DeviceModel> make_model(const std::string& name, const nlohmann::json& params) {
  if (name == "none" || name.empty()) return nullptr;
  if (name == "board-cli") return make_board_cli(params);
  if (name == "external") return make_external_socket(params);
#if KORVEX_SIM_HAS_STM32
  if (name == "stm32") return make_stm32_bootloader(params);
#endif
#if KORVEX_SIM_HAS_SPI_FLASH
  if (name == "spi-flash") return make_spi_flash_board(params);
#endif
  throw std::runtime_error("sim scenario: unknown device model \"" + name + "\"");
}

}  // namespace sim
