// A connection description as a catalogue may write it, read by every kind's reader. A reader
// either gives values within their ranges or raises ConnectionParamError, whose text never shows
// the module's password; anything else is a finding.
//
// The password is looked for as the value it is, not as a piece of text: each reader also reads
// the description with another password in its place, and a finding is an error whose text
// changes with the password. So a password that happens to spell part of the reader's own words
// ("eric text" in "numeric text") or of another member's value is no finding, while a password
// shown in any form, whole, cut or escaped, a text or a number of the wrong type, is one.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "devices/connection/connection.hpp"
#include "devices/connection/connection_params.hpp"

namespace {

using nlohmann::json;

void check_usb_ids(int vid, int pid) {
  if (vid < 0 || vid > 0xFFFF || pid < 0 || pid > 0xFFFF) __builtin_trap();
}

// A value of the password's type that differs from it wherever an error could show it: a text of
// the same length that differs in every byte (the readers look at neither), another number,
// the other truth value. Nothing for a null, an array or an object.
std::optional<json> other_password(const json& password) {
  switch (password.type()) {
    case json::value_t::string: {
      const auto& text = password.get_ref<const std::string&>();
      std::string other(text.size(), 'a');
      for (std::size_t i = 0; i < other.size(); ++i) {
        if (text[i] == 'a') other[i] = 'b';
      }
      return other;
    }
    case json::value_t::boolean:
      return !password.get<bool>();
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return password == 0 ? json(1) : json(0);
    case json::value_t::number_float:
      return password == 0.5 ? json(1.5) : json(0.5);
    default:
      return std::nullopt;
  }
}

// The description with another password in its "params", when it has one.
std::optional<json> with_other_password(const json& description) {
  if (!description.is_object()) return std::nullopt;
  const auto params = description.find("params");
  if (params == description.end() || !params->is_object()) return std::nullopt;
  const auto password = params->find("password");
  if (password == params->end()) return std::nullopt;
  const std::optional<json> replaced = other_password(*password);
  if (!replaced) return std::nullopt;
  json other = description;
  other["params"]["password"] = *replaced;
  return other;
}

// The error text of reading the description, nullopt when it reads.
template <typename Read>
std::optional<std::string> error_of(const json& description, Read read) {
  try {
    read(description);
  } catch (const ConnectionParamError& error) {
    return error.what();
  }
  return std::nullopt;
}

template <typename Read>
void run(const json& description, const std::optional<json>& other, Read read) {
  const std::optional<std::string> error = error_of(description, read);
  if (other && error_of(*other, read) != error) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const json description = json::parse(data, data + size, nullptr, false);
  if (description.is_discarded()) return 0;
  const std::optional<json> other = with_other_password(description);
  run(description, other, [](const json& d) {
    const auto p = read_uart_discovery_params(d);
    check_usb_ids(p.vid, p.pid);
    if (p.timeout_ms < 0) __builtin_trap();
  });
  run(description, other, [](const json& d) {
    const auto p = read_ftdi_chip_params(d);
    check_usb_ids(p.vid, p.pid);
    if (p.interface < 0 || p.interface > 4) __builtin_trap();
  });
  run(description, other, [](const json& d) {
    if (read_net_discovery_params(d).timeout_ms < 0) __builtin_trap();
  });
  run(description, other, [](const json& d) { read_net_discovery_model_pattern(d); });
  run(description, other, [](const json& d) {
    const auto p = read_dante_telnet_params(d);
    if (p.port < 1 || p.port > 65535 || p.tftp_port < 1 || p.tftp_port > 65535 || p.timeout_ms < 0) __builtin_trap();
  });
  run(description, other, [](const json& d) { connection_id(d); });
  return 0;
}
