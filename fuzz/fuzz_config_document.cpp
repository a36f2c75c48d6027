// Configuration text as it comes from the web: parsed with comments, its includes resolved against
// documents served from memory, every value converted as the consumers do, "$BASEURL" replaced.
// Input: the root document, then the served documents, separated by NUL bytes; the i-th served
// document answers "http://fuzz/i", "http://fuzz/fail" fails as a transfer, anything else is 404.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config_document.hpp"
#include "config/config_text.hpp"
#include "config/diagnostics.hpp"
#include "config/include_resolver.hpp"
#include "config/json_utils.hpp"
#include "config/url.hpp"

namespace {

using nlohmann::json;

constexpr std::string_view served_prefix = "http://fuzz/";
constexpr std::string_view failing_url = "http://fuzz/fail";

std::vector<std::string_view> split_at_nul(std::string_view text) {
  std::vector<std::string_view> parts;
  for (auto end = text.find('\0'); end != std::string_view::npos; end = text.find('\0')) {
    parts.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  parts.push_back(text);
  return parts;
}

// The fetch of the include resolver, from the served documents.
IncludeResolver::Fetch served_from(const std::vector<std::string_view>& parts) {
  return [&parts](const std::string& url, std::ostream& body, const FetchOptions&) -> FetchReply {
    if (url == failing_url) throw std::runtime_error("Download failed: fuzzed failure");
    if (url.rfind(served_prefix, 0) == 0) {
      const std::string index = url.substr(served_prefix.size());
      if (!index.empty() && index.size() < 3 && index.find_first_not_of("0123456789") == std::string::npos) {
        const auto i = static_cast<std::size_t>(std::stoi(index)) + 1;
        if (i < parts.size()) {
          body << parts[i];
          return {0, 200};
        }
      }
    }
    return {2, 404};
  };
}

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
    url_may_be_loaded_by_page(text);
    diagnostics::mask_url_credentials(text);
  }
  if (value.is_structured()) {
    for (const auto& child : value) convert_everything(child);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::cout.rdbuf(nullptr);  // the diagnostics and error lines are not what is tested here
  std::cerr.rdbuf(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = split_at_nul(std::string_view(reinterpret_cast<const char*>(data), size));
  json document;
  // A small allowance, so that the refusals of documents past it are reached too.
  const DocumentAllowance allowance{4096, 256};
  IncludeResolver resolver(false, served_from(parts), allowance);
  try {
    document = resolver.resolve(parse_config_text(parts[0]), "http://fuzz", 999);
  } catch (const json::exception&) {  // syntax errors, numbers beyond a double, non-string entries
    return 0;
  }
  if (resolver.fetched_documents() > max_included_documents) std::abort();
  if (resolver.allowance().bytes > allowance.bytes || resolver.allowance().elements > allowance.elements) std::abort();
  convert_everything(document);
  replace_in_strings(document, "$BASEURL", "https://host/$&/$1");
  json merged = json::object();
  merge_into(merged, document);
  merge_into(merged, document);
  diagnostics::masked_dump(merged);
  return 0;
}
