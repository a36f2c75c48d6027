#pragma once
// The one way JSON values reach the diagnostics on standard output: compact JSON framed by two line
// ends before and after. Secrets are masked: the value of every member whose name contains
// "password" in any case ("Password", "dante_password"), at any depth, and the user and password
// part of every URL in a string value ("http://admin:secret@host/" -> "http://********@host/").
#include <iosfwd>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace diagnostics {

inline constexpr const char* password_mask = "********";

// The text with the user information of every "scheme://user:password@host" in it masked.
std::string mask_url_credentials(std::string_view text);

// The compact JSON text of the value with its secrets masked.
std::string masked_dump(const nlohmann::json& value);

// Writes "\n\n" + masked_dump(value) + "\n\n" to the stream and flushes it.
void write_json(std::ostream& out, const nlohmann::json& value);

// write_json to standard output.
void write_json(const nlohmann::json& value);

}  // namespace diagnostics
