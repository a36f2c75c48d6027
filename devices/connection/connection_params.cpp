/*
 * Turns the "params" object of a connection description into typed values, with one function per
 * kind of connection. Each function builds a ParamsReader, which makes sure that "params" is an
 * object before anything is read from it, and then asks for members by name with the bounds that
 * apply. Numbers pass through numeric_value, which checks the form of the JSON value and leaves
 * the conversion to json_utils::to<int>. The first member that fails ends the read with a
 * ConnectionParamError, so a caller gets a whole result or none.
 */
#include "devices/connection/connection_params.hpp"

#include <climits>
#include <cmath>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/json_utils.hpp"

namespace {

using nlohmann::json;
using Place = ConnectionParamError::Place;

constexpr const char* number_expected = "a number or a numeric text";
constexpr const char* numeric_text_expected = "a numeric text";
// range_error fills in the minimum and then the maximum. It formats through fmt::runtime, so a
// wrong placeholder here shows up at run time, not when compiling.
constexpr std::string_view range_expected = "a number from {} to {}";
constexpr const char* text_expected = "a text";
constexpr const char* object_expected = "an object";
constexpr std::string_view txt_entry_member = "TXT.{}";

constexpr int max_usb_id = 0xFFFF;
constexpr int max_ftdi_interface = 4;
constexpr int max_port = 65535;

// C's integer literals as std::stoi reads them with base 0, and nothing else around them.
const std::regex& numeric_text() {
  // Built once, on the first call. The alternatives are hexadecimal, octal (with a lone "0") and
  // decimal; "08" fits none of them, because 8 is no octal digit and a decimal may not begin with
  // 0.
  static const std::regex pattern("[+-]?(0[xX][0-9a-fA-F]+|0[0-7]*|[1-9][0-9]*)");
  return pattern;
}

// The member of an object, nullptr when it is missing.
const json* member_of(const json& object, const char* name) {
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// Reads the members of one description's "params".
class ParamsReader {
 public:
  explicit ParamsReader(const json& description) : m_description(description) {
    // A description that is not an object is treated like one without "params": both raise the
    // same error with a null value pointer.
    const json* params = description.is_object() ? member_of(description, "params") : nullptr;
    if (params == nullptr || !params->is_object()) {
      throw ConnectionParamError(description, Place::Description, "params", object_expected, params);
    }
    m_params = params;
  }

  // A whole number within [min, max]; with text_only, a numeric text only.
  int number(const char* name, int min, int max, bool text_only = false) const {
    const json* value = member_of(*m_params, name);
    std::optional<int> number;
    try {
      // A missing member, or a JSON number under text_only, leaves the result empty and ends in
      // the type error below. A value of the right form that is too big for an int gets the range
      // error instead, so a "vid" of 70000 and one of 99999999999 are reported alike, as outside 0
      // to 65535.
      if (value != nullptr && (value->is_string() || !text_only)) number = numeric_value(*value);
    } catch (const std::out_of_range&) {
      throw range_error(name, min, max, value);
    }
    if (!number) throw error(name, text_only ? numeric_text_expected : number_expected, value);
    if (*number < min || *number > max) throw range_error(name, min, max, value);
    return *number;
  }

  // Checks the type alone, so an empty text passes. The secret flag has no part in the check; it
  // is handed to the error.
  std::string text(const char* name, bool secret = false) const {
    const json* value = member_of(*m_params, name);
    if (value == nullptr || !value->is_string()) throw error(name, text_expected, value, secret);
    return value->get<std::string>();
  }

  // A text that may be missing; null counts as missing.
  std::optional<std::string> optional_text(const char* name) const {
    const json* value = member_of(*m_params, name);
    if (value == nullptr || value->is_null()) return std::nullopt;
    // Goes through text() so that a present value of the wrong type raises the same error as a
    // required member.
    return text(name);
  }

  // "TXT": key -> text; missing or null is empty.
  std::map<std::string, std::string> txt() const {
    std::map<std::string, std::string> entries;
    const json* value = member_of(*m_params, "TXT");
    if (value == nullptr || value->is_null()) return entries;
    if (!value->is_object()) throw error("TXT", object_expected, value);
    for (const auto& [key, pattern] : value->items()) {
      if (!pattern.is_string()) {
        // Names the entry itself, as in "TXT.model", so the message points at the bad pattern and
        // not at the whole object.
        throw error(fmt::format(fmt::runtime(txt_entry_member), key), text_expected, &pattern);
      }
      entries.emplace(key, pattern.get<std::string>());
    }
    return entries;
  }

  // Public because read_net_discovery_model_pattern raises an error of its own for an entry that
  // txt() does not require.
  ConnectionParamError error(std::string member, const char* expected, const json* value, bool secret = false) const {
    return ConnectionParamError(m_description, Place::Params, std::move(member), expected, value, secret);
  }

 private:
  ConnectionParamError range_error(const char* name, int min, int max, const json* value) const {
    return ConnectionParamError(m_description, Place::Params, name, fmt::format(fmt::runtime(range_expected), min, max),
                                value);
  }

  // Both members refer to the caller's JSON, which must outlive the reader.
  const json& m_description;
  const json* m_params = nullptr;
};

}  // namespace

std::optional<int> numeric_value(const json& value) {
  switch (value.type()) {
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return json_utils::to<int>(value);
    case json::value_t::number_float: {
      const double number = value.get<double>();
      // Infinity equals its own truncation, so it needs the isfinite test. 1027.0 goes on to the
      // conversion, 1027.5 does not.
      if (!std::isfinite(number) || std::trunc(number) != number) return std::nullopt;
      return json_utils::to<int>(value);
    }
    case json::value_t::string:
      // The pattern has to cover the whole text, so "12a" gives nullopt before any conversion is
      // tried.
      if (!std::regex_match(value.get_ref<const std::string&>(), numeric_text())) return std::nullopt;
      return json_utils::to<int>(value);
    default:
      return std::nullopt;
  }
}

UartDiscoveryParams read_uart_discovery_params(const json& description) {
  const ParamsReader params(description);
  UartDiscoveryParams read;
  // Members are read in this order, and when several are bad the first one is the one reported.
  read.vid = params.number("vid", 0, max_usb_id);
  read.pid = params.number("pid", 0, max_usb_id);
  read.timeout_ms = params.number("timeout", 0, max_uart_timeout_ms);
  return read;
}

FtdiChipParams read_ftdi_chip_params(const json& description) {
  const ParamsReader params(description);
  FtdiChipParams read;
  read.vid = params.number("vid", 0, max_usb_id);
  read.pid = params.number("pid", 0, max_usb_id);
  read.interface = params.number("interface", 0, max_ftdi_interface);
  read.location = params.optional_text("location");
  return read;
}

NetDiscoveryParams read_net_discovery_params(const json& description) {
  const ParamsReader params(description);
  NetDiscoveryParams read;
  read.service_type = params.text("SRV");
  read.txt = params.txt();
  // INT_MAX adds no limit beyond that of the type: negative values are refused here, larger ones
  // already by the conversion.
  read.timeout_ms = params.number("timeout", 0, INT_MAX);
  return read;
}

std::string read_net_discovery_model_pattern(const json& description) {
  constexpr const char* model = "model";
  const ParamsReader params(description);
  // Reads the whole "TXT" object, so a non-text entry under another key is refused here too.
  const auto txt = params.txt();
  const auto pattern = txt.find(model);
  if (pattern == txt.end()) {
    // A missing "TXT" arrives as an empty map and so raises the same error as a "TXT" without this
    // key.
    throw params.error(fmt::format(fmt::runtime(txt_entry_member), model), text_expected, nullptr);
  }
  return pattern->second;
}

DanteTelnetParams read_dante_telnet_params(const json& description) {
  const ParamsReader params(description);
  DanteTelnetParams read;
  read.hostname = params.text("hostname");
  read.port = params.number("port", 1, max_port);
  read.username = params.text("username");
  read.password = params.text("password", true);
  read.tftp_port = params.number("tftp_port", 1, max_port);
  read.timeout_ms = params.number("timeout", 0, max_dante_timeout_ms, true);
  return read;
}
