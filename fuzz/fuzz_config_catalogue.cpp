// The firmware catalogue with a device record, both from fuzzed text, and the version order.
// Input: catalogue text, NUL, device text, NUL, version a, NUL, version b.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/catalogue.hpp"
#include "config/config_document.hpp"
#include "config/config_text.hpp"
#include "config/json_utils.hpp"

namespace {

using nlohmann::json;

std::vector<std::string_view> split_at_nul(std::string_view text, std::size_t parts) {
  std::vector<std::string_view> result;
  while (result.size() + 1 < parts) {
    const auto end = text.find('\0');
    if (end == std::string_view::npos) break;
    result.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  result.push_back(text);
  result.resize(parts);
  return result;
}

// Nothing may be fetched while fuzzing.
void drop_includes(json& value) {
  if (value.is_object()) value.erase("#include");
  if (value.is_structured()) {
    for (auto& child : value) drop_includes(child);
  }
}

json parse_or_null(std::string_view text) {
  try {
    return parse_config_text(text);
  } catch (const json::exception&) {  // syntax errors, numbers beyond a double
    return nullptr;
  }
}

void check_version_order(const std::string& a, const std::string& b) {
  if (compare_versions(a, b) != -compare_versions(b, a) || compare_versions(a, a) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::cout.rdbuf(nullptr);  // the diagnostics are not what is tested here
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = split_at_nul(std::string_view(reinterpret_cast<const char*>(data), size), 4);
  check_version_order(std::string(parts[2]), std::string(parts[3]));

  json catalogue = parse_or_null(parts[0]);
  const json device = parse_or_null(parts[1]);
  drop_includes(catalogue);
  ConfigDocument config;
  config.load({{"devices", catalogue}}, 2);
  try {
    const json firmware = compatible_firmware(config, device);
    const auto versions = sorted_versions(firmware);
    for (std::size_t i = 1; i < versions.size(); ++i) {
      if (compare_versions(versions[i - 1], versions[i]) < 0) std::abort();
    }
    if (device.is_object() && device.contains("model")) {
      hw_constraint_keys(config, json_utils::to<std::string>(device["model"]));
    }
  } catch (const std::exception&) {
    // conversion and type errors reach the caller by design
  }
  return 0;
}
