#pragma once
// Conversions through which every number and displayed text is read from JSON, and the tree
// helpers shared by the configuration, discovery and the update run.
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace json_utils {

template <typename T>
T to(const nlohmann::json& value);

// Integers, booleans (0/1), floating numbers (truncated) and strings read like std::stoi with base 0
// ("0x0403", "010", "1000"). Null, objects and arrays raise std::runtime_error
// "json_utils::to<int>: unsupported JSON type"; numbers outside the int range raise
// std::out_of_range "json_utils::to<int>: number out of range" (texts: std::stoi's errors).
template <>
int to<int>(const nlohmann::json& value);

// "" for null, a string unchanged, "true"/"false", compact JSON text for anything else.
template <>
std::string to<std::string>(const nlohmann::json& value);

// The member of an object, or null when the value is no object or lacks it; never creates one.
const nlohmann::json& member_or_null(const nlohmann::json& value, const char* name);

}  // namespace json_utils

// Application variable table: variable name with its leading "$" -> value.
using VariableTable = std::map<std::string, std::string>;

// Deep merge: objects merge recursively, arrays are appended, anything else is replaced.
void merge_into(nlohmann::json& target, const nlohmann::json& source);

// Replaces every occurrence of the text in every string value (not member names), left to right;
// the replacement is inserted as it is written and not searched again. An empty text changes nothing.
void replace_in_strings(nlohmann::json& value, std::string_view text, std::string_view replacement);

// A copy of the value with every variable of the table replaced in its string values, variables
// taken in ascending order of their names; the values are inserted as they are written.
nlohmann::json substitute_variables(const nlohmann::json& value, const VariableTable& variables);
