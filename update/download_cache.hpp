#pragma once
// The user's private folder of downloaded firmware: one file per URL, written through a temporary
// file and renamed into place only once its digests matched, reused while they still match.
//
// The folder is a private folder (open_private_folder, config/user_folders.hpp): made with mode
// 0700 and refused when it is a symbolic link, belongs to another user, or lies in a folder another
// user could change, so nobody but the user can replace a file in it between its check and the
// flasher's open. Files are opened relative to the folder's own descriptor and never through a link.
#include <filesystem>
#include <functional>
#include <string>

#include "config/download.hpp"
#include "config/transfer.hpp"
#include "config/unique_fd.hpp"

namespace cache_text {
inline constexpr const char* no_home = "No folder for the download cache: neither XDG_CACHE_HOME nor HOME is set";
// The subject of the folder's refusals: "The download cache <dir> is a symbolic link".
inline constexpr const char* subject = "The download cache";
inline constexpr const char* no_file = "The download URL {} names no file";
inline constexpr const char* cannot_write = "Cannot write file";
}  // namespace cache_text

// $XDG_CACHE_HOME/korvex-updater (an absolute XDG_CACHE_HOME only), else $HOME/.cache/korvex-updater.
std::filesystem::path default_cache_dir();

// The cache file of a URL: the URL's file name (characters other than letters, digits, ".", "-" and
// "_" made "_", at most 80 of them) with 16 hexadecimal digits of the SHA-256 of the whole URL
// (scheme, user, host, port, path and query; not the fragment, which no server sees) before its
// extension: "https://s/fw/main.bin?v=2" -> "main-<digits>.bin". Raises "The download URL <url>
// names no file" for a URL whose path ends in "/".
std::string cache_file_name(const std::string& url);

class DownloadCache {
 public:
  // Makes and checks the folder (its parents made as needed); raises the refusals above.
  explicit DownloadCache(std::filesystem::path dir);

  const std::filesystem::path& dir() const { return m_dir; }

  // The verified file of the URL: the cached one while its digests are the expected ones, else a
  // new download. `starting` is asked before a download starts (false cancels:
  // TransferCancelled). A download whose digest differs raises "sha256 verification error after
  // download" or "md5 verification error after download" and leaves the cache as it was; so does a
  // cancel or a failed transfer.
  std::filesystem::path fetch(const std::string& url, const ExpectedDigests& expected,
                              const std::function<bool()>& starting, const TransferProgress& progress);

  // True when the cached file of the URL holds exactly the bytes of the expected digests.
  bool holds(const std::string& url, const ExpectedDigests& expected) const;

 private:
  std::filesystem::path m_dir;
  UniqueFd m_folder;
};
