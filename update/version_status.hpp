#pragma once
// What the versions page says about a device and the version chosen for it: the labels, the status
// line that judges the choice, and the file rows of the chosen package.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/include_resolver.hpp"

namespace version_text {
inline constexpr const char* unknown = "UNKNOWN";
inline constexpr const char* not_available = "Not available";
inline constexpr const char* latest_suffix = " (latest)";
}  // namespace version_text

// The status line, each text an emoji with the variation selector U+FE0F, then a space.
namespace version_status_text {
inline constexpr const char* no_firmware = "\u274C\uFE0F No firmware available";
inline constexpr const char* blank_device = "\u26A0\uFE0F Firmware will be installed on an unknown/blank device";
inline constexpr const char* incompatible = "\u26A0\uFE0F Firmware is incompatible with detected device";
inline constexpr const char* latest = "\u2139\uFE0F Latest firmware will be installed";
inline constexpr const char* newer = "\u2139\uFE0F A newer firmware will be installed";
inline constexpr const char* downgrade = "\u26A0\uFE0F Downgrading: An older version will be installed";
inline constexpr const char* latest_installed = "\u2705\uFE0F Latest firmware already installed";
inline constexpr const char* selected_installed = "\u2705\uFE0F Selected firmware already installed";
// Instead of "No firmware available" when an include of the configuration failed: the host (or,
// for a file, the URL) and the reason.
inline constexpr const char* catalogue_failed = "\u274C\uFE0F The firmware list could not be loaded from {}: {}";
}  // namespace version_status_text

// The status line of a failed include.
std::string catalogue_failed_status(const FailedInclude& failure);

// The component whose installed version ("fw") is the device's current version.
inline constexpr const char* version_component = "fpga";

// The newest version of a firmware set, or "" for an empty (or null) set.
std::string newest_version(const nlohmann::json& firmware);

// The judgement of the selected version.
struct SelectionStatus {
  std::string new_version;  // the selected version, " (latest)" after the newest; "Not available"
  std::string status;       // one of version_status_text
  bool can_continue = false;  // something can be installed: the wizard may go on
};

// installed: the device's current version ("" when it reports none, which is older than any);
// selected: "" when nothing can be selected; latest: the newest version of the firmware set;
// blank_device: the detected device has no model; incompatible: the model or hardware was
// overridden away from the detected one; package_installed: every component of the package that
// the device reports is at its files' version (package_installed below). The first rule that holds
// decides: nothing selected, blank device, incompatible, then installed older / newer / the same as
// the selected version. "Already installed" needs the whole package: a device whose current version
// matches while another component is behind (or ahead) reads as one with an older version.
SelectionStatus selection_status(const std::string& installed, const std::string& selected,
                                 const std::string& latest, bool blank_device, bool incompatible,
                                 bool package_installed);

// True when, for every component of the package ({"components": {key: [file entries]}}) whose
// installed version the device reports (a non-empty "fw" of its member of that key), each file
// entry's "version" is that version in the version order. Components the device does not report
// are not judged; an entry without "version" counts as not installed.
bool package_installed(const nlohmann::json& device, const nlohmann::json& package);

// One row of the file list: every file entry of the package.
struct FileRow {
  std::string component;  // the entry's "description"
  std::string from;       // the device's installed "fw" of the entry's component
  std::string to;         // the entry's "version"
  std::string file;       // the last path element of the entry's "file"
};

// The rows of a package ({"components": {key: [file entries]}}): components in ascending key order,
// entries in array order, the order in which the download reads the rows' ticks. Each entry's
// "file" goes to the diagnostics. An entry without "file", "description" or "version" raises
// std::runtime_error naming the component and the member.
std::vector<FileRow> package_rows(const nlohmann::json& device, const nlohmann::json& package);

// Everything the versions page shows.
struct VersionsView {
  std::string model;            // "UNKNOWN" when the device has none
  std::string current_version;  // "UNKNOWN" when the device reports none
  SelectionStatus selection;
  std::vector<FileRow> rows;
  // Nothing can be installed and an include of the configuration failed: the status says which
  // and why, and the page offers to load it again.
  bool catalogue_failed = false;
};
