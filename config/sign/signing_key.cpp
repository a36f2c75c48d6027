/*
 * Makes Ed25519 key files, signs bytes with a private key, and reads and replaces whole files. New
 * files go through create_file, which refuses a name in use, sets the exact mode and flushes the
 * data; make_key_pair calls it for each key, while replace_file calls it for a temporary file that
 * is then renamed. OpenSSL objects and descriptors sit in owning handles, so an exception releases
 * them. OpenSSL keeps its errors in a queue per thread, which is cleared on failure so that later
 * calls do not find old entries.
 */
#include "config/sign/signing_key.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <memory>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "config/openssl_handles.hpp"
#include "config/unique_fd.hpp"

namespace signing {
namespace {

namespace fs = std::filesystem;

constexpr const char* exists_text = "{} exists; korvex-sign never replaces a key file";
constexpr const char* keygen_failed_text = "No Ed25519 key could be made";
constexpr const char* cannot_read_text = "Cannot read {}";
constexpr const char* cannot_write_text = "Cannot write {}";
constexpr const char* no_private_key_text = "{} holds no Ed25519 private key";
constexpr const char* sign_failed_text = "The document could not be signed";
// Appended to the target's own path, which keeps both files in one directory, where a rename can
// replace the target in one step.
constexpr const char* temporary_suffix = ".new";

using openssl::Bio;
using openssl::Key;

// The text a PEM writer put into a memory BIO.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // This yields a pointer into the BIO's own buffer, so the text is copied out while the BIO still
  // exists.
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// A write may take only part of the text: if 4 of 10 bytes are written, the loop goes on with the
// other 6. An interrupted call is repeated; a result of 0 counts as failure, so the loop cannot
// spin.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Creates the file, which must not exist, with the mode and the text.
void create_file(const fs::path& file, std::string_view text, mode_t mode) {
  // O_EXCL makes the test for an existing file and its creation one step, and passing the mode
  // here means a private key is at no moment open to other users.
  const UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) {
    if (errno == EEXIST) throw Error(fmt::format(exists_text, file.string()));
    throw Error(fmt::format(cannot_write_text, file.string()));
  }
  // The umask can only narrow the mode; this makes sure it is exactly the one asked for.
  if (::fchmod(fd.get(), mode) != 0 || !write_all(fd.get(), text) || ::fsync(fd.get()) != 0) {
    ::unlink(file.c_str());
    throw Error(fmt::format(cannot_write_text, file.string()));
  }
}

}  // namespace

void make_key_pair(const fs::path& private_file, const fs::path& public_file) {
  for (const auto& file : {private_file, public_file}) {
    std::error_code error;
    // symlink_status looks at the link itself, so a dangling link counts as existing. If the
    // status cannot be read, the check passes and create_file meets the problem.
    if (fs::exists(fs::symlink_status(file, error))) throw Error(fmt::format(exists_text, file.string()));
  }
  const Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  const Bio private_pem(BIO_new(BIO_s_mem()));
  const Bio public_pem(BIO_new(BIO_s_mem()));
  // The null tests come first, so the writers get valid objects. No cipher is given, which leaves
  // the private key unencrypted.
  if (!key || !private_pem || !public_pem ||
      PEM_write_bio_PrivateKey(private_pem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_bio_PUBKEY(public_pem.get(), key.get()) != 1) {
    ERR_clear_error();
    throw Error(keygen_failed_text);
  }
  create_file(private_file, bio_text(private_pem.get()), 0600);
  // If the public file cannot be created, the private one is removed again, so no half pair stays
  // behind. Giving the same path twice ends here too, as the second creation finds the first file.
  try {
    create_file(public_file, bio_text(public_pem.get()), 0644);
  } catch (...) {
    ::unlink(private_file.c_str());
    throw;
  }
}

Signature sign_document(const fs::path& private_file, std::string_view document) {
  const std::string pem = read_file(private_file);
  // The BIO reads from pem without copying it, so pem must outlive it; the order of declaration
  // sees to that.
  const Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  const Key key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  ERR_clear_error();
  // The PEM reader accepts other kinds of key as well, such as RSA, so the kind is tested
  // separately.
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    throw Error(fmt::format(no_private_key_text, private_file.string()));
  }
  const openssl::DigestContext context(EVP_MD_CTX_new());
  Signature signature{};
  // Goes in as the room in the buffer and comes back as the length written; a different length is
  // treated as a failure.
  std::size_t size = signature.size();
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), signature.data(), &size, reinterpret_cast<const unsigned char*>(document.data()),
                     document.size()) != 1 ||
      size != signature.size()) {
    ERR_clear_error();
    throw Error(sign_failed_text);
  }
  return signature;
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in || fs::is_directory(file)) throw Error(fmt::format(cannot_read_text, file.string()));
  // The extra parentheses keep this from being parsed as a function declaration. Binary mode
  // matters because a signature covers the exact bytes.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw Error(fmt::format(cannot_read_text, file.string()));
  return text;
}

void replace_file(const fs::path& file, std::string_view text) {
  fs::path temporary = file;
  temporary += temporary_suffix;
  ::unlink(temporary.c_str());
  // create_file refuses an existing name, hence the unlink of a leftover temporary file before it.
  // It also flushes the text, so the rename does not put a half-written file in place.
  create_file(temporary, text, 0644);
  if (::rename(temporary.c_str(), file.c_str()) != 0) {
    ::unlink(temporary.c_str());
    throw Error(fmt::format(cannot_write_text, file.string()));
  }
}

}  // namespace signing
