#pragma once
// The text format of configuration documents: JSON in which block and line comments are allowed.
#include <cstddef>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

// Containers nested deeper than this make a document unacceptable: every later walk over the
// tree (copies, serialisation, merging) recurses once per level.
inline constexpr int max_config_nesting = 256;

// Parses a configuration document. A syntax error raises the JSON library's parse error (its text
// begins "syntax error " and names the position); so does nesting deeper than max_config_nesting.
// A number beyond the range of a double raises the library's out-of-range error.
nlohmann::json parse_config_text(std::string_view text);

// Raised when a document holds more elements than the caller's allowance.
class TooManyElements : public std::runtime_error {
 public:
  TooManyElements();
};

// parse_config_text within an allowance of elements: every value (objects and arrays included)
// and every member name counts one. The elements of the document are taken from the allowance;
// a document that holds more raises TooManyElements as soon as the allowance runs out, before the
// tree grows past it, and leaves the allowance as it was.
nlohmann::json parse_config_text(std::string_view text, std::size_t& elements_left);
