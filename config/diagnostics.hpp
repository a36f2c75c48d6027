#pragma once
// The one way JSON values reach the diagnostics on standard output: compact JSON framed by two line
// ends before and after. The value of every member named "password", at any depth, is masked.
#include <iosfwd>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace diagnostics {

inline constexpr const char* password_mask = "********";

// The compact JSON text of the value with every "password" member's value replaced by the mask.
std::string masked_dump(const nlohmann::json& value);

// Writes "\n\n" + masked_dump(value) + "\n\n" to the stream and flushes it.
void write_json(std::ostream& out, const nlohmann::json& value);

// write_json to standard output.
void write_json(const nlohmann::json& value);

}  // namespace diagnostics
