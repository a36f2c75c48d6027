// The board's reply to "id" as it arrives in the reply buffer: cut after the last "}", parsed,
// checked as an identity and normalised. Anything but a clean error is a finding.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "devices/ftdi/uart_discovery.hpp"
#include "devices/connection/device_record.hpp"
#include "devices/ftdi/korvex_ftdi_device.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The reply buffer is a zero-terminated text.
  const std::string received(reinterpret_cast<const char*>(data), size);
  const std::string text(received.c_str());
  try {
    const nlohmann::json reply = parse_identity_reply(text);
    const std::string normalised = normalize_device_identity(reply).dump();
    const nlohmann::json identity = device_identity_from_reply(reply);
    if (!identity.at("model").is_string() || identity.contains("connections")) {
      __builtin_trap();
    }
    const auto& web = identity.find("web");
    if (web != identity.end() && !(web->is_object() && web->contains("fw"))) {
      __builtin_trap();
    }
    (void)normalised;
  } catch (const nlohmann::json::exception&) {
  } catch (const std::runtime_error&) {
  }
  return 0;
}
