/*
 * Converts JSON values to int and text, and edits JSON trees. The conversions choose by the type
 * the value is stored as, so a number held as a string goes another way than a number. For
 * replacing text, for_each_string finds the strings of a tree and replace_text edits one of them;
 * replace_in_strings joins the two, and substitute_variables runs that once per variable on its
 * own copy. merge_into stands apart and changes its target member by member.
 */
#include "config/json_utils.hpp"

#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

using nlohmann::json;

constexpr const char* unsupported_type_text = "json_utils::to<int>: unsupported JSON type";
constexpr const char* out_of_range_text = "json_utils::to<int>: number out of range";

// Calls f on every string value below (and including) root. Walks with an explicit stack so that
// the depth of the tree never costs call stack.
template <typename F>
void for_each_string(json& root, F&& f) {
  // The stack holds plain pointers into the tree, so f may change a string but must not add or
  // remove elements: that could move nodes that are still waiting here.
  std::vector<json*> pending{&root};
  while (!pending.empty()) {
    json* value = pending.back();
    pending.pop_back();
    if (value->is_string()) {
      f(value->get_ref<std::string&>());
    } else if (value->is_structured()) {
      for (auto& child : *value) pending.push_back(&child);
    }
  }
}

// Replaces every occurrence of the text, left to right, in place; what a replacement inserts is not
// searched again.
void replace_text(std::string& value, std::string_view text, std::string_view replacement) {
  // An empty text is found at every position, so the loop below would not end.
  if (text.empty()) return;
  // The next search starts behind the inserted text. With "$a" replaced by "$a$a" in "x$a", the
  // match at 1 gives "x$a$a" and the search goes on from 5, the end.
  for (auto at = value.find(text); at != std::string::npos; at = value.find(text, at + replacement.size())) {
    value.replace(at, text.size(), replacement);
  }
}

}  // namespace

namespace json_utils {

template <>
int to<int>(const json& value) {
  switch (value.type()) {
    case json::value_t::number_integer: {
      const auto number = value.get<json::number_integer_t>();
      if (number < INT_MIN || number > INT_MAX) throw std::out_of_range(out_of_range_text);
      return static_cast<int>(number);
    }
    case json::value_t::number_unsigned: {
      const auto number = value.get<json::number_unsigned_t>();
      // Only the upper limit is tested, since the value cannot be negative; comparing it with
      // INT_MIN would turn that limit into a huge unsigned number.
      if (number > static_cast<json::number_unsigned_t>(INT_MAX)) throw std::out_of_range(out_of_range_text);
      return static_cast<int>(number);
    }
    case json::value_t::number_float: {
      // The fraction goes before the range check, so 2147483647.9 is accepted as 2147483647.
      const double truncated = std::trunc(value.get<double>());
      // Converting a double outside the int range is undefined; NaN fails both comparisons.
      if (!(truncated >= static_cast<double>(INT_MIN) && truncated <= static_cast<double>(INT_MAX))) {
        throw std::out_of_range(out_of_range_text);
      }
      return static_cast<int>(truncated);
    }
    case json::value_t::boolean:
      return value.get<bool>() ? 1 : 0;
    case json::value_t::string:
      // The end position is not asked for, so text after the number is ignored: "12 V" gives 12.
      // Text without a leading number raises std::invalid_argument.
      return std::stoi(value.get_ref<const std::string&>(), nullptr, 0);
    default:
      throw std::runtime_error(unsupported_type_text);
  }
}

template <>
std::string to<std::string>(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return {};
    case json::value_t::string:
      return value.get<std::string>();
    case json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    default:
      return value.dump();
  }
}

const nlohmann::json& member_or_null(const nlohmann::json& value, const char* name) {
  // One null shared by all calls, so a reference to it stays valid; a reference to a found member
  // lives only as long as that member.
  static const nlohmann::json absent;
  if (!value.is_object()) return absent;
  const auto found = value.find(name);
  return found == value.end() ? absent : *found;
}

}  // namespace json_utils

void merge_into(json& target, const json& source) {
  for (const auto& member : source.items()) {
    const std::string& key = member.key();
    const json& incoming = member.value();
    if (target.is_object()) {
      const auto existing = target.find(key);
      if (existing != target.end()) {
        if (existing->is_object() && incoming.is_object()) {
          merge_into(*existing, incoming);
          continue;
        }
        if (existing->is_array() && incoming.is_array()) {
          // Equal elements are kept: [1,2] merged with [2,3] gives [1,2,2,3].
          existing->insert(existing->end(), incoming.begin(), incoming.end());
          continue;
        }
      }
    }
    // Reached for a new member and for a pair that is not two objects or two arrays. A null target
    // becomes an object here; a target of another kind makes the JSON library throw.
    target[key] = incoming;
  }
}

void replace_in_strings(json& value, std::string_view text, std::string_view replacement) {
  for_each_string(value, [&](std::string& string) { replace_text(string, text, replacement); });
}

json substitute_variables(const json& value, const VariableTable& variables) {
  json result = value;
  // Each pass also sees what earlier passes inserted. With "$A" = "$B" and "$B" = "x", the text
  // "$A" ends as "x", while a "$A" brought in by "$B" stays.
  for (const auto& [name, text] : variables) {
    replace_in_strings(result, name, text);
  }
  return result;
}
