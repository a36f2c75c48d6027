/*
 * Maps a download URL to a file name in a private folder and returns that file's path once its
 * digests match. A fetch derives the name, tries the file already there, and otherwise downloads
 * into a temporary file, checks it through the same descriptor and renames it over the final name.
 * File operations go through the folder descriptor the constructor obtains, so they keep to that
 * folder even if its path later leads elsewhere.
 */
#include "update/download_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <random>
#include <stdexcept>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "config/diagnostics.hpp"
#include "config/download.hpp"
#include "config/url.hpp"
#include "config/user_folders.hpp"
#include "update/fetch_text.hpp"

namespace {

namespace fs = std::filesystem;

// Bounds the cleaned name before the digest is added: at most 80 + 1 + 16 = 97 characters, and a
// temporary name adds 10 more.
constexpr std::size_t name_length_limit = 80;
constexpr std::size_t url_digest_digits = 16;
constexpr int temporary_attempts = 64;

std::string url_without_fragment(const std::string& url) { return url.substr(0, url.find('#')); }

// The first digits of the SHA-256 of the text.
std::string digest_digits(const std::string& text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
  std::string hex;
  // Each byte gives two digits, so the loop ends after 8 bytes with exactly 16 digits.
  for (unsigned int i = 0; i < length && hex.size() < url_digest_digits; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// Explicit ASCII ranges keep the result independent of the locale and defined for negative char
// values.
bool plain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}

// A temporary file of its own in the folder, removed with this object unless it was renamed.
class TemporaryFile {
 public:
  TemporaryFile(int folder, const std::string& final_name) : m_folder(folder) {
    std::random_device random;
    for (int attempt = 0; attempt < temporary_attempts && !m_file; ++attempt) {
      m_name = fmt::format(".{}.{:08x}", final_name, random());
      // O_EXCL refuses a name that exists, so the file is always newly made; O_RDWR lets the
      // digests be read back through this descriptor.
      m_file = UniqueFd(::openat(folder, m_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      // Only a name already taken is worth another random one; any other error would recur.
      if (!m_file && errno != EEXIST) break;
    }
    if (!m_file) throw std::runtime_error(cache_text::cannot_write);
  }
  // Does not run when the constructor throws, so a name that belongs to another file is never
  // unlinked.
  ~TemporaryFile() {
    if (!m_renamed) ::unlinkat(m_folder, m_name.c_str(), 0);
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  int fd() const { return m_file.get(); }
  // Replaces an existing file of that name in one step.
  void rename_to(const std::string& name) {
    if (::renameat(m_folder, m_name.c_str(), m_folder, name.c_str()) != 0) throw std::runtime_error(cache_text::cannot_write);
    m_renamed = true;
  }

 private:
  int m_folder;
  std::string m_name;
  UniqueFd m_file;
  bool m_renamed = false;
};

}  // namespace

fs::path default_cache_dir() {
  auto folder = user_folder("XDG_CACHE_HOME", ".cache");
  if (!folder) throw std::runtime_error(cache_text::no_home);
  return *folder;
}

std::string cache_file_name(const std::string& url) {
  const std::string whole = url_without_fragment(url);
  std::string file = url_file_name(whole);
  if (file.empty()) {
    throw std::runtime_error(fmt::format(cache_text::no_file, diagnostics::mask_url_credentials(url)));
  }
  for (char& c : file) {
    if (!plain(c)) c = '_';
  }
  // Cuts from the front, so the extension survives: a name of 100 characters loses its first 20.
  if (file.size() > name_length_limit) file.erase(0, file.size() - name_length_limit);
  // A leading dot would hide the file and could collide with the temporary files.
  if (file.front() == '.') file.front() = '_';
  // Only the last dot counts: "fw.tar.gz" becomes "fw.tar-<digits>.gz", and ".bin", by now "_bin",
  // becomes "_bin-<digits>".
  const auto dot = file.rfind('.');
  const std::string stem = dot == std::string::npos || dot == 0 ? file : file.substr(0, dot);
  const std::string extension = dot == std::string::npos || dot == 0 ? "" : file.substr(dot);
  return fmt::format("{}-{}{}", stem, digest_digits(whole), extension);
}

DownloadCache::DownloadCache(fs::path dir)
    : m_dir(std::move(dir)), m_folder(open_private_folder(m_dir, cache_text::subject)) {}

// A file that cannot be opened or is not a regular one counts as not held, which makes fetch
// download it.
bool DownloadCache::holds(const std::string& url, const ExpectedDigests& expected) const {
  const UniqueFd file(::openat(m_folder.get(), cache_file_name(url).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file) return false;
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  return check_digests(file.get(), expected) == DigestMismatch::none;
}

fs::path DownloadCache::fetch(const std::string& url, const ExpectedDigests& expected,
                              const std::function<bool()>& starting, const TransferProgress& progress) {
  const std::string name = cache_file_name(url);
  if (holds(url, expected)) return m_dir / name;
  if (starting && !starting()) throw TransferCancelled();
  TemporaryFile download(m_folder.get(), name);
  download_file(url, download.fd(), progress);
  if (const auto mismatch = check_digests(download.fd(), expected); mismatch != DigestMismatch::none) {
    throw std::runtime_error(fetch_text::mismatch(mismatch, true));
  }
  // An exception before this point leaves the former file untouched, and the destructor removes
  // the temporary one.
  download.rename_to(name);
  return m_dir / name;
}
