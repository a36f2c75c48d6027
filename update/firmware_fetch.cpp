#include "update/firmware_fetch.hpp"

#include <stdexcept>

#include "config/download.hpp"
#include "config/json_utils.hpp"
#include "config/url.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* local_scheme = "file://";

std::string md5_of_entry(const json& entry) { return json_utils::to<std::string>(entry.value("md5", json())); }

// The verified file of one ticked entry.
fs::path fetch_file(const json& entry, DownloadCache& cache, FetchStep step, const FetchProgress& progress) {
  const std::string url = entry.at("file").get<std::string>();
  const std::string md5 = md5_of_entry(entry);
  if (url.rfind(local_scheme, 0) == 0) {
    fs::path local = url_path(url);
    if (md5_of_file(local) != md5) throw std::runtime_error(fetch_text::md5_mismatch);
    return local;
  }
  step.url = url;
  if (!progress) return cache.fetch(url, md5, {}, {});
  return cache.fetch(
      url, md5, [&] { return progress(step); },
      [&](std::uint64_t received, std::uint64_t total) {
        step.received = received;
        step.total = total;
        return progress(step);
      });
}

}  // namespace

std::uint64_t fetch_selected_files(json& device, const std::vector<bool>& ticked, DownloadCache& cache,
                                   const FetchProgress& progress) {
  json& components = device["install"]["components"];
  if (!components.is_object()) return 0;
  FetchStep step;
  std::size_t row = 0;
  for (const auto& [name, files] : components.items()) {
    if (!files.is_array()) continue;
    for (std::size_t i = 0; i < files.size(); ++i, ++row) {
      if (row < ticked.size() && ticked[row]) ++step.files;
    }
  }
  row = 0;
  for (auto& [name, files] : components.items()) {
    if (!files.is_array()) continue;
    for (json& entry : files) {
      const bool update = row < ticked.size() && ticked[row];
      ++row;
      entry["update"] = update;
      if (!update) continue;
      ++step.file;
      entry["local_path"] = fetch_file(entry, cache, step, progress).string();
    }
  }
  return step.file;
}

void verify_local_file(const fs::path& path, const json& entry) {
  if (md5_of_file(path) != md5_of_entry(entry)) throw std::runtime_error(fetch_text::md5_mismatch);
}
