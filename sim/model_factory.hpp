#pragma once
// Device models by the name a scenario gives them ("board-cli", "stm32", "spi-flash", "external";
// "none" for an interface on which nothing answers).
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "sim/device_model.hpp"

namespace sim {

// nullptr for "none"; throws std::runtime_error for an unknown name.
std::unique_ptr<DeviceModel> make_model(const std::string& name, const nlohmann::json& params);

}  // namespace sim
