#include "config/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "config/unique_fd.hpp"

namespace {

constexpr const char* cannot_open_text = "Cannot open file";
constexpr const char* cannot_write_text = "Cannot write file";
constexpr const char* digest_failed_text = "MD5 is not available";
constexpr std::size_t md5_block = 65536;

struct DigestDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Writes all of it, through short writes and interruptions.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace

namespace {

// The digest of everything an open file holds, read from its start, as lower-case hexadecimal.
std::string hex_digest_of_descriptor(int fd, const EVP_MD* kind) {
  const std::unique_ptr<EVP_MD_CTX, DigestDeleter> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), kind, nullptr) != 1) {
    throw std::runtime_error(digest_failed_text);
  }
  std::vector<char> block(md5_block);
  off_t offset = 0;
  while (true) {
    const ssize_t got = ::pread(fd, block.data(), block.size(), offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw std::runtime_error(cannot_open_text);
    if (got == 0) break;
    EVP_DigestUpdate(context.get(), block.data(), static_cast<std::size_t>(got));
    offset += got;
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest.data(), &length);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::string hex_digest_of_file(const std::filesystem::path& path, const EVP_MD* kind) {
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) throw std::runtime_error(cannot_open_text);
  return hex_digest_of_descriptor(file.get(), kind);
}

}  // namespace

std::string md5_of_file(const std::filesystem::path& path) { return hex_digest_of_file(path, EVP_md5()); }

std::string sha256_of_file(const std::filesystem::path& path) { return hex_digest_of_file(path, EVP_sha256()); }

std::string md5_of_descriptor(int fd) { return hex_digest_of_descriptor(fd, EVP_md5()); }

FetchReply download_file(const std::string& url, int fd, const TransferProgress& progress) {
  TransferRequest request;
  request.url = url;
  request.progress = progress;
  bool written = true;
  const TransferResult result = run_transfer(request, [fd, &written](const char* data, std::size_t size) {
    written = write_all(fd, data, size);
    return written;
  });
  if (!written) throw std::runtime_error(cannot_write_text);
  return fetch_reply(result);
}
