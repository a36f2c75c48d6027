#pragma once
// Makes the ticked files of the chosen package available on disk and verified: "file://" files are
// used where they lie, http(s) files are downloaded into the cache (a cached copy is reused while
// its MD5 matches), and every file's MD5 must equal the entry's "md5" as exact text.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fetch_text {
inline constexpr const char* md5_mismatch = "md5 verification error";
inline constexpr const char* md5_mismatch_after_download = "md5 verification error after download";
}  // namespace fetch_text

// Called with a file's URL and its bytes received so far of the announced total (0 while unknown):
// once with (url, 0, 0) before its download starts, then as bytes arrive. False cancels the
// download (TransferCancelled, "Download cancelled").
using FetchProgress = std::function<bool(const std::string& url, std::uint64_t received, std::uint64_t total)>;

// Walks the file entries of device["install"]["components"] (components in ascending key order,
// entries in array order; the n-th entry is the n-th row of `ticked`, rows past its end are not
// ticked). Writes each entry's "update"; a ticked entry gets its verified file as "local_path".
// Returns the number of ticked files. The first file that cannot be made available raises:
// "md5 verification error" (a local file), "md5 verification error after download", "Cannot open
// file", "Download failed: ..." and the cache's own refusals (config/download.hpp); entries
// before it keep their "local_path".
std::uint64_t fetch_selected_files(nlohmann::json& device, const std::vector<bool>& ticked,
                                   const std::filesystem::path& cache_dir, const FetchProgress& progress = {});
