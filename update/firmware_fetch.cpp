#include "update/firmware_fetch.hpp"

#include <stdexcept>
#include <system_error>

#include "config/download.hpp"
#include "config/json_utils.hpp"
#include "config/url.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* local_scheme = "file://";

// The verified file of one ticked entry.
fs::path fetch_file(const json& entry, const fs::path& cache_dir, const FetchProgress& progress) {
  const std::string url = entry.at("file").get<std::string>();
  const std::string md5 = json_utils::to<std::string>(entry.value("md5", json()));
  if (url.rfind(local_scheme, 0) == 0) {
    fs::path local = url_path(url);
    if (md5_of_file(local) != md5) throw std::runtime_error(fetch_text::md5_mismatch);
    return local;
  }
  fs::path cached = cache_path(cache_dir, url);
  std::error_code error;
  if (fs::is_regular_file(cached, error) && md5_of_file(cached) == md5) return cached;
  TransferProgress transfer;
  if (progress) {
    if (!progress(url, 0, 0)) throw TransferCancelled();
    transfer = [&progress, &url](std::uint64_t received, std::uint64_t total) { return progress(url, received, total); };
  }
  download_file(url, cached, transfer);
  if (md5_of_file(cached) != md5) throw std::runtime_error(fetch_text::md5_mismatch_after_download);
  return cached;
}

}  // namespace

std::uint64_t fetch_selected_files(json& device, const std::vector<bool>& ticked, const fs::path& cache_dir,
                                   const FetchProgress& progress) {
  json& components = device["install"]["components"];
  std::uint64_t count = 0;
  std::size_t row = 0;
  if (!components.is_object()) return count;
  for (auto& [name, files] : components.items()) {
    if (!files.is_array()) continue;
    for (json& entry : files) {
      const bool update = row < ticked.size() && ticked[row];
      ++row;
      entry["update"] = update;
      if (!update) continue;
      entry["local_path"] = fetch_file(entry, cache_dir, progress).string();
      ++count;
    }
  }
  return count;
}
