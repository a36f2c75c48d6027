#pragma once
// The board's own command line on interface A: 115200 baud, 8N1. A command is its text followed by
// LF CR; the board answers an empty command with CR LF and its prompt, and "id" with its identity
// as compact JSON {"id": ...}, CR LF and the prompt. It does not echo.
#include <memory>

#include <nlohmann/json.hpp>

#include "sim/device_model.hpp"

namespace sim {

// Params: "prompt" (default "KVX>"), "identity" (object), "id_reply_raw" (text sent in place of the
// JSON), "wake_delay_ms", "reply_delay_ms", "silent" (answers nothing).
std::unique_ptr<DeviceModel> make_board_cli(const nlohmann::json& params);

}  // namespace sim
