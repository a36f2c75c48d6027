/*
 * Turns a file entry and its connection into a flasher in two stages: read_flasher_request checks
 * the JSON and gathers typed values, and make_flasher picks the class from them. Both choose by
 * the same method names, so a new method needs a branch in each. The simulated method goes through
 * two function pointers in one shared variable, which has to be filled before either stage meets
 * that name.
 */
#include "flashers/flasher_factory.hpp"

#include <chrono>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/diagnostics.hpp"
#include "devices/connection/connection_params.hpp"
#include "flashers/dante/dante_flasher.hpp"
#include "flashers/fpga/fpga_flasher.hpp"
#include "flashers/stm32/stm32_flasher.hpp"

namespace {

using nlohmann::json;

constexpr const char* method_member = "method";
// Filled in at start-up by a program that links the simulating flasher; empty in the others.
constinit SimulatedFlasherMethod simulated_method;

// The entry's member, nullptr when it is missing or null (or the entry is no object).
const json* entry_member(const json& entry, const char* name) {
  if (!entry.is_object()) return nullptr;
  const auto it = entry.find(name);
  // The pointer refers into the entry itself, so it is valid only while the entry lives unchanged.
  return it == entry.end() || it->is_null() ? nullptr : &*it;
}

bool simulated_method_known(const std::string& method) {
  return method == flasher_method::simulated && simulated_method.make != nullptr;
}

IFlasher::Error unknown_method(const json& method) {
  return IFlasher::Error(fmt::format(fmt::runtime(factory_text::unknown_method), diagnostics::masked_dump(method)));
}

}  // namespace

FlasherRequest read_flasher_request(const json& connection, const json& component) {
  const json* method = entry_member(component, method_member);
  if (method == nullptr) throw IFlasher::Error(std::string(factory_text::no_method));
  FlasherRequest request;
  // A method that is no string, such as 5, leaves request.method empty; that matches no name, and
  // the error below is given the original value.
  if (method->is_string()) request.method = method->get<std::string>();
  if (request.method == flasher_method::dante) {
    request.connection = read_dante_telnet_params(connection);
  } else if (request.method == flasher_method::fpga || request.method == flasher_method::stm32) {
    request.connection = read_ftdi_chip_params(connection);
    if (request.method == flasher_method::fpga) request.image = expected_digests_of(component);
  } else if (simulated_method_known(request.method)) {
    request.step = simulated_method.read_step(component);
  } else {
    throw unknown_method(*method);
  }
  return request;
}

std::unique_ptr<IFlasher> make_flasher(const FlasherRequest& request) {
  if (request.method == flasher_method::dante) {
    // std::get throws std::bad_variant_access when the request holds other parameters than its
    // method needs, so a request built by hand must pair them as read_flasher_request does.
    const auto& p = std::get<DanteTelnetParams>(request.connection);
    return std::make_unique<DanteFlasher>(p.hostname, p.port, p.username, p.password, p.tftp_port,
                                          static_cast<unsigned long>(p.timeout_ms));
  }
  if (request.method == flasher_method::fpga) {
    const auto& p = std::get<FtdiChipParams>(request.connection);
    return std::make_unique<FpgaFlasher>(p.vid, p.pid, p.interface, p.location.value_or(""), request.image);
  }
  if (request.method == flasher_method::stm32) {
    const auto& p = std::get<FtdiChipParams>(request.connection);
    return std::make_unique<Stm32Flasher>(p.vid, p.pid, p.interface, p.location.value_or(""));
  }
  if (simulated_method_known(request.method)) return simulated_method.make(request.step);
  throw unknown_method(json(request.method));
}

std::unique_ptr<IFlasher> make_flasher(const json& connection, const json& component) {
  // Written before anything is read, so the output shows the input even when the request is then
  // refused.
  diagnostics::write_json(connection);
  diagnostics::write_json(component);
  return make_flasher(read_flasher_request(connection, component));
}

// The variable is constant-initialised, so what another file's static initialiser stores here is
// not overwritten later by its own initialisation.
void provide_simulated_flasher(const SimulatedFlasherMethod& method) { simulated_method = method; }
