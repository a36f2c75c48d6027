// The include and merge algorithm of configuration documents: every "#include" array of an object
// names documents that are fetched, made absolute by "$BASEURL" and merged over that object.
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "config/config_document.hpp"
#include "config/config_text.hpp"
#include "config/diagnostics.hpp"
#include "config/fetch_url.hpp"
#include "config/json_utils.hpp"
#include "config/url.hpp"

namespace {

using nlohmann::json;

constexpr const char* include_key = "#include";
constexpr const char* base_url_pattern = "\\$BASEURL";
constexpr int attempts_per_entry = 3;

void resolve_in_place(json& value, const std::string& base, int depth);

// The directory a fetched document was substituted with, framed like the JSON diagnostics.
void write_base_directory(const std::string& directory) {
  std::cout << fmt::format("\n\n{}\n\n", directory);
  std::cout.flush();
}

// One try at an include entry: fetch, parse, substitute "$BASEURL", resolve and merge over the
// object. Returns without merging when the server refuses the document.
void merge_included_document(json& object, const std::string& url, int depth) {
  std::ostringstream body;
  if (fetch_url(url, body) != 0) return;
  json document = parse_config_text(body.str());
  diagnostics::write_json(document);
  const std::string directory = url_directory(url);
  replace_in_strings(document, base_url_pattern, directory);
  write_base_directory(directory);
  diagnostics::write_json(document);

  resolve_in_place(document, directory, depth - 1);
  if (!document.is_object()) return;
  for (auto& [key, member] : document.items()) {
    if (key != include_key) object[key] = std::move(member);
  }
}

void handle_entry(json& object, const json& entry, const std::string& base, int depth) {
  const auto text = entry.get<std::string>();
  const std::string url = url_is_absolute(text) ? text : base + text;
  for (int attempt = 1; attempt <= attempts_per_entry; ++attempt) {
    try {
      merge_included_document(object, url, depth);
      return;
    } catch (const std::runtime_error&) {
      // A failed transfer; the entry is tried again and dropped after the last attempt.
    }
  }
}

void resolve_in_place(json& value, const std::string& base, int depth) {
  if (depth <= 0) return;
  if (value.is_array()) {
    for (auto& element : value) resolve_in_place(element, base, depth - 1);
    return;
  }
  if (!value.is_object()) return;

  const auto directive = value.find(include_key);
  if (directive != value.end() && directive->is_array()) {
    const json entries = std::move(*directive);
    value.erase(include_key);
    for (const auto& entry : entries) handle_entry(value, entry, base, depth);
  }
  for (auto& member : value) resolve_in_place(member, base, depth - 1);
}

}  // namespace

json resolve_includes(const json& value, const std::string& base, int depth) {
  json result = value;
  resolve_in_place(result, base, depth);
  return result;
}
