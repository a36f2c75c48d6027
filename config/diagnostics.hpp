#pragma once
// The one way JSON values reach the diagnostics on standard output: compact JSON framed by two line
// ends before and after. Secrets are masked: the value of every member whose name contains
// "password" in any case ("Password", "dante_password"), at any depth, and the secrets of every URL
// in a string value: its user and password ("http://admin:secret@host/" -> "http://********@host/")
// and the value of every query parameter whose name contains "password", "token" or "secret" in
// any case, percent escapes decoded ("https://h/f?Api_Token=x&v=2" -> "https://h/f?Api_Token=********&v=2").
#include <iosfwd>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace diagnostics {

inline constexpr const char* password_mask = "********";

// The text with the user information of every "scheme://user:password@host" in it masked, and
// the values of its secret query parameters.
std::string mask_url_credentials(std::string_view text);

// The compact JSON text of the value with its secrets masked.
std::string masked_dump(const nlohmann::json& value);

// Writes "\n\n" + masked_dump(value) + "\n\n" to the stream and flushes it.
void write_json(std::ostream& out, const nlohmann::json& value);

// write_json to standard output.
void write_json(const nlohmann::json& value);

}  // namespace diagnostics
