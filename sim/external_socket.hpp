#pragma once
// A device played by another program: the interface's bytes go raw to a Unix stream socket and
// the peer's bytes come back raw. The rig connects when the first byte is sent or looked for.
#include <memory>

#include <nlohmann/json.hpp>

#include "sim/device_model.hpp"

namespace sim {

// Params: "socket" (path of the peer's listening Unix stream socket), "sample_timeout_ms"
// (synchronous bit-bang: how long to wait for the peer's answer to one pin sample, default 1000).
std::unique_ptr<DeviceModel> make_external_socket(const nlohmann::json& params);

}  // namespace sim
