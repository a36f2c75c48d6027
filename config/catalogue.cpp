#include "config/catalogue.hpp"

#include <algorithm>
#include <set>
#include <string_view>

#include "config/config_document.hpp"
#include "config/diagnostics.hpp"
#include "config/json_utils.hpp"

namespace {

using nlohmann::json;

constexpr const char* model_key = "model";
constexpr const char* firmware_key = "firmware";
constexpr const char* components_key = "components";
constexpr const char* constraint_key = "hw_constraint";
constexpr const char* hardware_key = "hw";
constexpr const char* min_key = "min";
constexpr const char* max_key = "max";
constexpr const char* match_key = "match";

const json& member_of(const json& value, const char* key) { return json_utils::member_or_null(value, key); }

bool value_rejected(const json& hw, const json& constraint) {
  if (constraint.contains(min_key) &&
      json_utils::to<int>(hw) < json_utils::to<int>(constraint[min_key])) {
    return true;
  }
  if (constraint.contains(max_key) &&
      json_utils::to<int>(hw) > json_utils::to<int>(constraint[max_key])) {
    return true;
  }
  return constraint.contains(match_key) && hw != constraint[match_key];
}

// True when a constraint of the entry names a device member whose "hw" value (each one, for an
// array) falls outside it. Constraints on members the device lacks, or without "hw", pass.
bool entry_rejected(const json& entry, const json& device) {
  const json& constraints = member_of(entry, constraint_key);
  if (!constraints.is_object()) return false;
  for (const auto& item : constraints.items()) {
    const json& constraint = item.value();
    if (!constraint.is_object()) continue;
    const json& part_record = member_of(device, item.key().c_str());
    if (!part_record.is_object() || !part_record.contains(hardware_key)) continue;
    const json& hw = part_record[hardware_key];
    if (hw.is_array()) {
      if (std::any_of(hw.begin(), hw.end(), [&](const json& h) { return value_rejected(h, constraint); })) {
        return true;
      }
    } else if (value_rejected(hw, constraint)) {
      return true;
    }
  }
  return false;
}

// Filters one package in place; false when it has no component left.
bool filter_package(json& package, const json& device) {
  if (!package.is_object()) return false;
  const auto components = package.find(components_key);
  if (components == package.end() || !components->is_object()) return false;
  for (auto component = components->begin(); component != components->end();) {
    json& entries = component.value();
    diagnostics::write_json(entries);
    if (entries.is_array()) {
      json kept = json::array();
      for (auto& entry : entries) {
        diagnostics::write_json(entry);
        if (!entry_rejected(entry, device)) kept.push_back(std::move(entry));
      }
      entries = std::move(kept);
    }
    if (entries.is_array() && !entries.empty()) {
      ++component;
    } else {
      component = components->erase(component);
    }
  }
  return !components->empty();
}

// The model's "firmware" member after its catalogue entry has been resolved completely.
json model_firmware(ConfigDocument& config, const std::string& model) {
  config.resolve_device(model);
  return member_of(config.devices()[model], firmware_key);
}

}  // namespace

json compatible_firmware(ConfigDocument& config, const json& device) {
  const std::string model = json_utils::to<std::string>(member_of(device, model_key));
  if (model.empty()) return nullptr;
  diagnostics::write_json(device);

  json firmware = model_firmware(config, model);
  diagnostics::write_json(firmware);
  if (!firmware.is_object()) return nullptr;
  for (auto package = firmware.begin(); package != firmware.end();) {
    diagnostics::write_json(package.value());
    if (filter_package(package.value(), device)) {
      ++package;
    } else {
      package = firmware.erase(package);
    }
  }
  return firmware;
}

namespace {

// The member names of every "hw_constraint" of the firmware object, each package written first.
std::vector<std::string> constraint_keys_of(const json& firmware) {
  std::set<std::string> keys;
  if (!firmware.is_object()) return {};
  for (const auto& package : firmware) {
    diagnostics::write_json(package);
    const json& components = member_of(package, components_key);
    if (!components.is_object()) continue;
    for (const auto& entries : components) {
      if (!entries.is_array()) continue;
      for (const auto& entry : entries) {
        const json& constraints = member_of(entry, constraint_key);
        if (!constraints.is_object()) continue;
        for (const auto& item : constraints.items()) keys.insert(item.key());
      }
    }
  }
  return {keys.begin(), keys.end()};
}

}  // namespace

std::vector<std::string> hw_constraint_keys(ConfigDocument& config, const std::string& model) {
  return constraint_keys_of(model_firmware(config, model));
}

std::map<std::string, std::vector<std::string>> catalogue_constraint_keys(ConfigDocument& config,
                                                                          const std::function<bool()>& keep_going) {
  std::vector<std::string> models;
  if (const json& catalogue = config.devices(); catalogue.is_object()) {
    for (const auto& item : catalogue.items()) models.push_back(item.key());
  }
  config.resolve_devices(models, keep_going);
  std::map<std::string, std::vector<std::string>> keys;
  const json& catalogue = config.devices();
  for (const std::string& model : models) {
    keys[model] = constraint_keys_of(member_of(member_of(catalogue, model.c_str()), firmware_key));
  }
  return keys;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::size_t run_end(std::string_view text, std::size_t start) {
  const bool digits = is_digit(text[start]);
  std::size_t end = start;
  while (end < text.size() && is_digit(text[end]) == digits) ++end;
  return end;
}

int sign(int value) { return (value > 0) - (value < 0); }

// Byte-wise over the common length, then the shorter is smaller.
int compare_bytes(std::string_view a, std::string_view b) {
  return sign(a.compare(b));
}

// Numeric value first (leading zeros ignored), then the run with more leading zeros is greater.
int compare_digit_runs(std::string_view a, std::string_view b) {
  const auto significant = [](std::string_view run) {
    const auto first = run.find_first_not_of('0');
    return first == std::string_view::npos ? std::string_view("0") : run.substr(first);
  };
  const auto x = significant(a);
  const auto y = significant(b);
  if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
  if (const int c = compare_bytes(x, y); c != 0) return c;
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return 0;
}

}  // namespace

int compare_versions(const std::string& a_text, const std::string& b_text) {
  const std::string_view a = a_text;
  const std::string_view b = b_text;
  std::size_t i = 0;
  std::size_t j = 0;
  for (;;) {
    const bool a_done = i == a.size();
    const bool b_done = j == b.size();
    if (a_done && b_done) return 0;
    // A "-" suffix marks a pre-release, which comes before the plain version.
    if (a_done) return b[j] == '-' ? 1 : -1;
    if (b_done) return a[i] == '-' ? -1 : 1;

    const bool a_digits = is_digit(a[i]);
    const bool b_digits = is_digit(b[j]);
    if (a_digits != b_digits) return a_digits ? -1 : 1;
    const std::size_t a_end = run_end(a, i);
    const std::size_t b_end = run_end(b, j);
    const auto a_run = a.substr(i, a_end - i);
    const auto b_run = b.substr(j, b_end - j);
    const int c = a_digits ? compare_digit_runs(a_run, b_run) : compare_bytes(a_run, b_run);
    if (c != 0) return c;
    i = a_end;
    j = b_end;
  }
}

std::vector<std::string> sorted_versions(const json& firmware) {
  std::vector<std::string> versions;
  if (!firmware.is_object()) return versions;
  // Insertion that needs nothing but the pairwise order: on texts where the order is not
  // transitive ("1", "1-", "1!") std::sort may run past the range, this cannot. Every insert
  // leaves its new neighbours in order, so each consecutive pair ends up not ascending.
  for (const auto& item : firmware.items()) {
    const std::string& version = item.key();
    auto position = versions.end();
    while (position != versions.begin() && compare_versions(version, *(position - 1)) > 0) --position;
    versions.insert(position, version);
  }
  return versions;
}
