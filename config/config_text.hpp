#pragma once
// The text format of configuration documents: JSON in which block and line comments are allowed.
#include <string_view>

#include <nlohmann/json.hpp>

// Containers nested deeper than this make a document unacceptable: every later walk over the
// tree (copies, serialisation, merging) recurses once per level.
inline constexpr int max_config_nesting = 256;

// Parses a configuration document. A syntax error raises the JSON library's parse error (its text
// begins "syntax error " and names the position); so does nesting deeper than max_config_nesting.
// A number beyond the range of a double raises the library's out-of-range error.
nlohmann::json parse_config_text(std::string_view text);
