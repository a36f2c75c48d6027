#include "flashers/flasher_factory.hpp"

#include <chrono>
#include <optional>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/diagnostics.hpp"
#include "devices/connection/connection_params.hpp"
#include "flashers/dante/dante_flasher.hpp"
#include "flashers/dummy_flasher.hpp"
#include "flashers/fpga/fpga_flasher.hpp"
#include "flashers/stm32/stm32_flasher.hpp"

namespace {

using nlohmann::json;

constexpr const char* method_member = "method";
constexpr const char* step_member = "step_ms";
constexpr int default_step_ms = 100;
constexpr int max_step_ms = 1000;

// The entry's member, nullptr when it is missing or null (or the entry is no object).
const json* entry_member(const json& entry, const char* name) {
  if (!entry.is_object()) return nullptr;
  const auto it = entry.find(name);
  return it == entry.end() || it->is_null() ? nullptr : &*it;
}

std::chrono::milliseconds simulated_step(const json& component) {
  const json* step = entry_member(component, step_member);
  if (step == nullptr) return std::chrono::milliseconds(default_step_ms);
  std::optional<int> ms;
  try {
    ms = numeric_value(*step);
  } catch (const std::out_of_range&) {
  }
  if (!ms || *ms < 0 || *ms > max_step_ms) {
    throw IFlasher::Error(fmt::format(fmt::runtime(factory_text::bad_step), diagnostics::masked_dump(*step)));
  }
  return std::chrono::milliseconds(*ms);
}

}  // namespace

std::unique_ptr<IFlasher> make_flasher(const json& connection, const json& component) {
  diagnostics::write_json(connection);
  diagnostics::write_json(component);
  const json* method = entry_member(component, method_member);
  if (method == nullptr) throw IFlasher::Error(std::string(factory_text::no_method));
  if (*method == flasher_method::dante) {
    const DanteTelnetParams p = read_dante_telnet_params(connection);
    return std::make_unique<DanteFlasher>(p.hostname, p.port, p.username, p.password, p.tftp_port,
                                          static_cast<unsigned long>(p.timeout_ms));
  }
  if (*method == flasher_method::fpga) {
    FtdiChipParams p = read_ftdi_chip_params(connection);
    return std::make_unique<FpgaFlasher>(p.vid, p.pid, p.interface, std::move(p.location).value_or(""));
  }
  if (*method == flasher_method::stm32) {
    const FtdiChipParams p = read_ftdi_chip_params(connection);
    return std::make_unique<Stm32Flasher>(p.vid, p.pid, p.interface, p.location.value_or(""));
  }
  if (*method == flasher_method::simulated) return std::make_unique<DummyFlasher>(simulated_step(component));
  throw IFlasher::Error(fmt::format(fmt::runtime(factory_text::unknown_method), diagnostics::masked_dump(*method)));
}
