#pragma once
// Makes the ticked files of the chosen package available on disk and verified: "file://" files are
// used where they lie, http(s) files come from the user's download cache (update/download_cache),
// and every file's digests must equal the entry's "md5" and "sha256" as exact text (a program built
// with a catalogue key also needs "sha256" in every entry).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "update/download_cache.hpp"
#include "update/fetch_text.hpp"

// A ticked file that could not be made available: the error's own text (what() is unchanged, e.g.
// "md5 verification error after download"), with the file's name, so that what the user reads can
// say which file.
class FileFetchFailed : public std::runtime_error {
 public:
  FileFetchFailed(const std::string& what, std::string file_name, bool digest_mismatch)
      : std::runtime_error(what), m_file_name(std::move(file_name)), m_digest_mismatch(digest_mismatch) {}
  // The last part of the file's URL or path ("dx200-main-1.2.0.bin").
  const std::string& file_name() const { return m_file_name; }
  // The file was read whole but its bytes are not those the entry's digests name.
  bool digest_mismatch() const { return m_digest_mismatch; }

 private:
  std::string m_file_name;
  bool m_digest_mismatch;
};

// Where a fetch stands: file `file` (from 1) of the `files` ticked ones, its bytes received so far
// of the announced total (0 while unknown).
struct FetchStep {
  std::string url;
  std::size_t file = 0;
  std::size_t files = 0;
  std::uint64_t received = 0;
  std::uint64_t total = 0;
};

// Called once with received 0 and total 0 before a file's download starts, then as bytes arrive;
// not called for a file that needs no download. False cancels (TransferCancelled, "Download
// cancelled").
using FetchProgress = std::function<bool(const FetchStep&)>;

// Walks the file entries of device["install"]["components"] (components in ascending key order,
// entries in array order; the n-th entry is the n-th row of `ticked`, rows past its end are not
// ticked). Writes each entry's "update"; a ticked entry gets its verified file as "local_path".
// Returns the number of ticked files. The first file that cannot be made available raises
// FileFetchFailed with one of these texts:
// "md5 verification error" / "sha256 verification error" (a local file), the same texts with
// " after download", "Cannot open file", "Download failed: ...", the cache's own refusals, and with a
// catalogue key fetch_text::sha256_missing for an entry without "sha256"; entries before it keep
// their "local_path".
std::uint64_t fetch_selected_files(nlohmann::json& device, const std::vector<bool>& ticked, DownloadCache& cache,
                                   const FetchProgress& progress = {});

// Checks again, just before a flasher gets it, that the file holds the bytes of the entry's "md5"
// and "sha256"; raises "sha256 verification error" or "md5 verification error" when it does not,
// "Cannot open file" when it cannot be read, fetch_text::sha256_missing as above.
void verify_local_file(const std::filesystem::path& path, const nlohmann::json& entry);
