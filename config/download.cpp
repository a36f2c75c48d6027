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

#include "config/json_utils.hpp"
#include "config/openssl_handles.hpp"
#include "config/unique_fd.hpp"

namespace {

constexpr const char* cannot_open_text = "Cannot open file";
constexpr const char* cannot_write_text = "Cannot write file";
constexpr const char* digest_failed_text = "{} is not available";
constexpr std::size_t digest_block = 65536;

// A digest being computed; not started when the caller does not want it.
struct RunningDigest {
  openssl::DigestContext context;

  void start(const EVP_MD* kind, const char* name) {
    context.reset(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), kind, nullptr) != 1) {
      throw std::runtime_error(fmt::format(digest_failed_text, name));
    }
  }
  void update(const char* data, std::size_t size) {
    if (context) EVP_DigestUpdate(context.get(), data, size);
  }
  std::string hex() {
    if (!context) return {};
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest.data(), &length);
    std::string text;
    for (unsigned int i = 0; i < length; ++i) text += fmt::format("{:02x}", digest[i]);
    return text;
  }
};

// The wanted digests of a stream of bytes, fed in pieces; the others are left empty.
class DigestPair {
 public:
  DigestPair(bool md5, bool sha256) {
    if (md5) m_md5.start(EVP_md5(), "MD5");
    if (sha256) m_sha256.start(EVP_sha256(), "SHA-256");
  }
  void update(const char* data, std::size_t size) {
    m_md5.update(data, size);
    m_sha256.update(data, size);
  }
  FileDigests finish() { return {m_md5.hex(), m_sha256.hex()}; }

 private:
  RunningDigest m_md5;
  RunningDigest m_sha256;
};

// The wanted digests of everything the open file holds, read once from its start.
FileDigests digests_of(int fd, bool md5, bool sha256) {
  DigestPair digests(md5, sha256);
  std::vector<char> block(digest_block);
  off_t offset = 0;
  while (true) {
    const ssize_t got = ::pread(fd, block.data(), block.size(), offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw std::runtime_error(cannot_open_text);
    if (got == 0) break;
    digests.update(block.data(), static_cast<std::size_t>(got));
    offset += got;
  }
  return digests.finish();
}

// Which digests a check computes: each one the entry gives; an entry that names none is held to an
// empty MD5, which no file has.
bool md5_wanted(const ExpectedDigests& expected) { return expected.md5.has_value() || !expected.sha256.has_value(); }

DigestMismatch compare(const FileDigests& actual, const ExpectedDigests& expected) {
  if (expected.sha256 && actual.sha256 != *expected.sha256) return DigestMismatch::sha256;
  if (md5_wanted(expected) && actual.md5 != expected.md5.value_or("")) return DigestMismatch::md5;
  return DigestMismatch::none;
}

std::optional<std::string> entry_digest(const nlohmann::json& entry, const char* key) {
  if (!entry.is_object()) return std::nullopt;
  const auto member = entry.find(key);
  if (member == entry.end() || member->is_null()) return std::nullopt;
  return json_utils::to<std::string>(*member);
}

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

std::string md5_of_file(const std::filesystem::path& path) {
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) throw std::runtime_error(cannot_open_text);
  return digests_of(file.get(), true, false).md5;
}

std::string sha256_of_file(const std::filesystem::path& path) {
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) throw std::runtime_error(cannot_open_text);
  return digests_of(file.get(), false, true).sha256;
}

std::string md5_of_descriptor(int fd) { return digests_of(fd, true, false).md5; }

DigestMismatch check_file_digests(const std::filesystem::path& path, const ExpectedDigests& expected) {
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) throw std::runtime_error(cannot_open_text);
  return check_digests(file.get(), expected);
}

FileDigests digests_of_descriptor(int fd) { return digests_of(fd, true, true); }

DigestMismatch check_digests(int fd, const ExpectedDigests& expected) {
  return compare(digests_of(fd, md5_wanted(expected), expected.sha256.has_value()), expected);
}

DigestMismatch check_digests(std::span<const std::uint8_t> bytes, const ExpectedDigests& expected) {
  DigestPair digests(md5_wanted(expected), expected.sha256.has_value());
  digests.update(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return compare(digests.finish(), expected);
}

ExpectedDigests expected_digests_of(const nlohmann::json& entry) {
  return {entry_digest(entry, "md5"), entry_digest(entry, "sha256")};
}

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
