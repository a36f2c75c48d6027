#include "config/download.hpp"

#include <algorithm>
#include <array>
#include <vector>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string_view>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "config/diagnostics.hpp"
#include "config/url.hpp"

namespace {

constexpr const char* cannot_open_text = "Cannot open file";
constexpr const char* cannot_write_text = "Cannot write file";
constexpr const char* digest_failed_text = "MD5 is not available";
constexpr const char* outside_cache_text = "The download URL {} leads outside the download cache";
constexpr const char* no_file_text = "The download URL {} names no file";
constexpr std::size_t md5_block = 65536;

struct DigestDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

struct CurlFree {
  void operator()(char* text) const { curl_free(text); }
};

// The URL's path as url_path gives it, without query and fragment.
std::string path_of(const std::string& url) {
  std::string path = url_path(url);
  path.erase(std::min(path.find_first_of("?#"), path.size()));
  return path;
}

std::string percent_decoded(const std::string& text) {
  int length = 0;
  const std::unique_ptr<char, CurlFree> decoded(
      curl_easy_unescape(nullptr, text.data(), static_cast<int>(text.size()), &length));
  if (!decoded) throw std::bad_alloc();
  return std::string(decoded.get(), static_cast<std::size_t>(length));
}

bool has_parent_segment(std::string_view path) {
  while (!path.empty()) {
    const auto slash = path.find('/');
    if (path.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return false;
}

// True when path lies below folder once both are made absolute and every link that exists is followed.
bool lies_below(const std::filesystem::path& path, const std::filesystem::path& folder) {
  const auto inner = std::filesystem::weakly_canonical(path);
  const auto outer = std::filesystem::weakly_canonical(folder);
  const auto [folder_end, unused] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return folder_end == outer.end() && inner != outer;
}

}  // namespace

std::string md5_of_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error(cannot_open_text);
  const std::unique_ptr<EVP_MD_CTX, DigestDeleter> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1) {
    throw std::runtime_error(digest_failed_text);
  }
  std::vector<char> block(md5_block);
  while (file) {
    file.read(block.data(), static_cast<std::streamsize>(block.size()));
    if (file.bad()) throw std::runtime_error(cannot_open_text);
    EVP_DigestUpdate(context.get(), block.data(), static_cast<std::size_t>(file.gcount()));
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest.data(), &length);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::filesystem::path cache_path(const std::filesystem::path& cache_dir, const std::string& url) {
  const std::string shown = diagnostics::mask_url_credentials(url);
  const std::string path = path_of(url);
  if (has_parent_segment(path) || has_parent_segment(percent_decoded(path))) {
    throw std::runtime_error(fmt::format(outside_cache_text, shown));
  }
  const auto relative = path.substr(std::min(path.find_first_not_of('/'), path.size()));
  if (relative.empty() || relative.back() == '/') throw std::runtime_error(fmt::format(no_file_text, shown));
  const auto result = cache_dir / relative;
  if (!lies_below(result, cache_dir)) throw std::runtime_error(fmt::format(outside_cache_text, shown));
  return result;
}

FetchReply download_file(const std::string& url, const std::filesystem::path& path, const TransferProgress& progress) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) throw std::runtime_error(cannot_write_text);

  TransferRequest request;
  request.url = url;
  request.progress = progress;
  const TransferResult result = run_transfer(request, [&file](const char* data, std::size_t size) {
    file.write(data, static_cast<std::streamsize>(size));
    return static_cast<bool>(file);
  });
  file.close();
  if (!file) throw std::runtime_error(cannot_write_text);
  return fetch_reply(result);
}
