/*
 * Turns the ticked entries of a device's package into files on disk and writes the outcome back
 * into the same JSON. A first walk counts the ticked rows; a second, numbering rows the same way,
 * takes each file from its local path or the download cache, handing on the digests its entry
 * gives. The first failure ends the walk.
 */
#include "update/firmware_fetch.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "config/diagnostics.hpp"
#include "config/download.hpp"
#include "config/json_utils.hpp"
#include "config/signature.hpp"
#include "config/url.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* local_scheme = "file://";

// The digests the entry gives. A program with a catalogue key refuses an entry without "sha256":
// only that digest, in a signed document, binds the file to its maker.
ExpectedDigests digests_of_entry(const json& entry) {
  ExpectedDigests expected = expected_digests_of(entry);
  if (!expected.sha256 && catalogue_key() != nullptr) {
    const std::string file = diagnostics::mask_url_credentials(json_utils::to<std::string>(entry.value("file", json())));
    throw std::runtime_error(fmt::format(fetch_text::sha256_missing, file));
  }
  return expected;
}

void check_local_file(const fs::path& path, const ExpectedDigests& expected) {
  if (const auto mismatch = check_file_digests(path, expected); mismatch != DigestMismatch::none) {
    throw std::runtime_error(fetch_text::mismatch(mismatch, false));
  }
}

// The verified file of one ticked entry.
fs::path fetch_file(const json& entry, DownloadCache& cache, FetchStep step, const FetchProgress& progress) {
  const std::string url = entry.at("file").get<std::string>();
  const ExpectedDigests expected = digests_of_entry(entry);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test;
  // every other URL goes to the cache.
  if (url.rfind(local_scheme, 0) == 0) {
    fs::path local = url_path(url);
    check_local_file(local, expected);
    return local;
  }
  step.url = url;
  // Calling an empty std::function throws, so without a progress hook the cache gets empty
  // callbacks instead of the wrappers below.
  if (!progress) return cache.fetch(url, expected, {}, {});
  return cache.fetch(
      url, expected, [&] { return progress(step); },
      [&](std::uint64_t received, std::uint64_t total) {
        // The step was passed by value, so one file's byte counts do not carry over into the next
        // file's.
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
      // Counted before the skip below, so an unticked entry still uses up its row. With entries
      // a1, a2, b1 and ticked {true, false, true}, step.files is 2, and a1 and b1 become files 1
      // and 2.
      ++row;
      entry["update"] = update;
      if (!update) continue;
      ++step.file;
      try {
        entry["local_path"] = fetch_file(entry, cache, step, progress).string();
      } catch (const TransferCancelled&) {
        // Handlers are tried in order: standing first, this one lets a cancel leave with its own
        // type, not as a failed file.
        throw;
      } catch (const std::runtime_error& error) {
        const std::string what = error.what();
        // The digest check throws a plain runtime_error, so only the text tells a mismatch from
        // other failures.
        const bool mismatch = what == fetch_text::md5_mismatch || what == fetch_text::md5_mismatch_after_download ||
                              what == fetch_text::sha256_mismatch || what == fetch_text::sha256_mismatch_after_download;
        throw FileFetchFailed(what, url_file_name(json_utils::to<std::string>(entry.value("file", json()))), mismatch);
      }
    }
  }
  return step.file;
}

void verify_local_file(const fs::path& path, const json& entry) {
  check_local_file(path, digests_of_entry(entry));
}
