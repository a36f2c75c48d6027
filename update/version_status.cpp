/*
 * Works out what to tell the user about a chosen firmware package. package_installed and
 * package_rows walk the same component map and look up the device's own versions through
 * installed_of; the first boils them down to one flag, which selection_status takes together with
 * a version comparison to pick the status. The two differ on incomplete input: for a component the
 * device reports, an entry without a version makes package_installed return false, while
 * package_rows throws.
 */
#include "update/version_status.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "config/catalogue.hpp"
#include "config/diagnostics.hpp"
#include "config/json_utils.hpp"
#include "config/url.hpp"

namespace {

using nlohmann::json;

constexpr const char* file_entry_lacks_text = "A file entry of component \"{}\" has no \"{}\"";

// On a JSON value that is not an object, find gives end(), so such an entry raises the same error
// as a missing member. The returned reference points into entry and is valid no longer than it.
const json& required_member(const json& entry, const std::string& component, const char* name) {
  const auto found = entry.find(name);
  if (found == entry.end()) throw std::runtime_error(fmt::format(fmt::runtime(file_entry_lacks_text), component, name));
  return *found;
}

// The device's installed version of a component, "" when it reports none.
std::string installed_of(const json& device, const std::string& component) {
  if (!device.is_object()) return {};
  const auto part = device.find(component);
  if (part == device.end() || !part->is_object()) return {};
  const auto fw = part->find("fw");
  return fw == part->end() ? std::string() : json_utils::to<std::string>(*fw);
}

}  // namespace

std::string catalogue_failed_status(const FailedInclude& failure) {
  return fmt::format(fmt::runtime(version_status_text::catalogue_failed), failure.host.empty() ? failure.url : failure.host,
                     failure.reason);
}

std::string newest_version(const json& firmware) {
  // front() below needs at least one version, hence the early return for an empty set.
  if (!firmware.is_object() || firmware.empty()) return {};
  return sorted_versions(firmware).front();
}

SelectionStatus selection_status(const std::string& installed, const std::string& selected, const std::string& latest,
                                 bool blank_device, bool incompatible, bool package_installed) {
  namespace text = version_status_text;
  if (selected.empty()) return {version_text::not_available, text::no_firmware, false};
  const bool is_latest = selected == latest;
  SelectionStatus result{is_latest ? selected + version_text::latest_suffix : selected, {}, true};
  const int cmp = compare_versions(installed, selected);
  if (blank_device) {
    result.status = text::blank_device;
  } else if (incompatible) {
    result.status = text::incompatible;
  } else if (cmp < 0 || (cmp == 0 && !package_installed)) {
    // Equal versions land here too while another component differs: installed 1.3.0, selected
    // 1.3.0 and package_installed false reads as an install to come, not as already installed.
    result.status = is_latest ? text::latest : text::newer;
  } else if (cmp > 0) {
    result.status = text::downgrade;
  } else {
    result.status = is_latest ? text::latest_installed : text::selected_installed;
  }
  return result;
}

bool package_installed(const json& device, const json& package) {
  if (!package.is_object()) return true;
  const auto components = package.find("components");
  if (components == package.end() || !components->is_object()) return true;
  for (const auto& [component, entries] : components->items()) {
    const std::string installed = installed_of(device, component);
    // A component the device does not report is passed over, so a device that reports none of them
    // gets true. selection_status still announces an install when its installed version is empty,
    // since that compares as older.
    if (installed.empty() || !entries.is_array()) continue;
    for (const json& entry : entries) {
      const auto version = entry.is_object() ? entry.find("version") : entry.end();
      if (!entry.is_object() || version == entry.end()) return false;
      if (compare_versions(installed, json_utils::to<std::string>(*version)) != 0) return false;
    }
  }
  return true;
}

std::vector<FileRow> package_rows(const json& device, const json& package) {
  std::vector<FileRow> rows;
  if (!package.is_object()) return rows;
  const auto components = package.find("components");
  if (components == package.end() || !components->is_object()) return rows;
  for (const auto& [component, entries] : components->items()) {
    for (const json& entry : entries) {
      const json& file = required_member(entry, component, "file");
      // Written before the other members are looked up, so the file is on record even when one of
      // them is missing and the row throws.
      diagnostics::write_json(file);
      rows.push_back({json_utils::to<std::string>(required_member(entry, component, "description")),
                      installed_of(device, component),
                      json_utils::to<std::string>(required_member(entry, component, "version")),
                      url_file_name(json_utils::to<std::string>(file))});
    }
  }
  return rows;
}
