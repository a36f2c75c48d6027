// Configuration text as it comes from the web: parsed with comments, resolved without fetching,
// every value converted as the consumers do, "$BASEURL" replaced.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/config_document.hpp"
#include "config/config_text.hpp"
#include "config/diagnostics.hpp"
#include "config/json_utils.hpp"
#include "config/url.hpp"

namespace {

using nlohmann::json;

void convert_everything(const json& value) {
  try {
    json_utils::to<int>(value);
  } catch (const std::exception&) {
    // refused conversions are errors for the consumer, not faults
  }
  json_utils::to<std::string>(value);
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    url_is_absolute(text);
    url_directory(text);
    url_file_name(text);
    url_path(text);
  }
  if (value.is_structured()) {
    for (const auto& child : value) convert_everything(child);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::cout.rdbuf(nullptr);  // the diagnostics are not what is tested here
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  json document;
  try {
    document = parse_config_text(text);
  } catch (const json::exception&) {  // syntax errors, numbers beyond a double
    return 0;
  }
  document = resolve_includes(document, "", 0);
  convert_everything(document);
  replace_in_strings(document, "\\$BASEURL", "https://host/$&/$1");
  json merged = json::object();
  merge_into(merged, document);
  merge_into(merged, document);
  diagnostics::masked_dump(merged);
  return 0;
}
