// Detached Ed25519 signatures of web documents: the ".sig" text, the catalogue key and the check
// made before a fetched document is merged.
#include "config/signature.hpp"

#include <algorithm>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "config/diagnostics.hpp"
#include "config/openssl_handles.hpp"
#include "config/transfer.hpp"
#include "config/url.hpp"

namespace {

// 64 bytes are 21 groups of three and one byte more: 22 groups of four characters.
constexpr std::size_t encoded_size = 88;
// EVP_DecodeBlock counts padding as zero bytes: 88 characters give 22 times 3 = 66 bytes, of which
// the last two are not part of the signature.
constexpr std::size_t decoded_block_size = 66;

constexpr const char* refused_reason = "the signature does not verify";
constexpr const char* refused_detail = "the signature does not verify ({})";
constexpr const char* no_signature_status = "no signature at {}: the server answered with status {}";
constexpr const char* no_signature_transfer = "no signature at {}: {}";
constexpr const char* no_signature_library = "no signature at {}: the transfer library could not be initialised";
constexpr const char* not_a_signature = "{} is not the base64 of 64 bytes";
constexpr const char* unusable_key = "the key built into this program is not an Ed25519 public key";
constexpr const char* signed_mode = "web documents must be signed (key fingerprint {})";
constexpr const char* unsigned_mode = "web documents are not signed (this build has no catalogue key)";
constexpr const char* refusing_mode = "web documents must be signed, but {}: every web document is refused";
// Eight bytes of the digest tell keys apart in a log and stay short enough to read out.
constexpr std::size_t fingerprint_bytes = 8;

// Names the characters itself instead of asking the locale; read_signature drops them wherever
// they stand, so wrapped base64 is accepted.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The key is created empty on first use, so it exists even for a caller that runs during static
// initialisation. There is no lock: set the key before other threads read it.
std::optional<CatalogueKey>& key_of_process() {
  static std::optional<CatalogueKey> key;
  return key;
}

}  // namespace

std::optional<Signature> read_signature(std::string_view text) {
  // The size is limited before anything is copied, so a huge reply costs no second buffer.
  if (text.size() > max_signature_text) return std::nullopt;
  std::string compact;
  std::copy_if(text.begin(), text.end(), std::back_inserter(compact), [](char c) { return !blank(c); });
  if (compact.size() != encoded_size) return std::nullopt;
  std::array<unsigned char, decoded_block_size> decoded{};
  const int size = EVP_DecodeBlock(decoded.data(), reinterpret_cast<const unsigned char*>(compact.data()),
                                   static_cast<int>(compact.size()));
  // A character outside the alphabet makes the decoder return -1, which ends here too.
  if (size != static_cast<int>(decoded_block_size)) return std::nullopt;
  Signature signature{};
  std::copy_n(decoded.begin(), signature.size(), signature.begin());
  // Only the one canonical text of these bytes: padding where it belongs, unused bits zero.
  std::string canonical = signature_text(signature);
  // signature_text ends with a line break that compact does not have. The comparison matters in
  // the last group: "AA==" and "AB==" both decode to the byte 0, but only "AA==" is what the
  // encoder writes, so the other is refused.
  canonical.pop_back();
  if (canonical != compact) return std::nullopt;
  return signature;
}

std::string signature_text(const Signature& signature) {
  // One byte more than the text, for the terminating zero EVP_EncodeBlock writes; the returned
  // size leaves it out. The result is 88 characters and a line break.
  std::array<unsigned char, encoded_size + 1> encoded{};
  const int size = EVP_EncodeBlock(encoded.data(), signature.data(), static_cast<int>(signature.size()));
  return std::string(reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(size)) + "\n";
}

// Bad PEM or another kind of key raises nothing and leaves m_key empty, so the member holds either
// no key or an Ed25519 public key. The other methods rely on this and test only for empty.
CatalogueKey::CatalogueKey(std::string_view pem) {
  const openssl::Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  openssl::Key key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  ERR_clear_error();
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return;
  m_key = std::move(key);
}

bool CatalogueKey::verifies(std::string_view document, const Signature& signature) const {
  if (!m_key) return false;
  const openssl::DigestContext context(EVP_MD_CTX_new());
  // Ed25519 hashes the message itself: no digest is named, the whole document goes in one call.
  const bool verified =
      context && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, m_key.get()) == 1 &&
      EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                       reinterpret_cast<const unsigned char*>(document.data()), document.size()) == 1;
  // A signature that does not match leaves entries in OpenSSL's error queue; they are removed so
  // that later OpenSSL users in this thread do not take them for their own.
  ERR_clear_error();
  return verified;
}

std::string CatalogueKey::fingerprint() const {
  if (!m_key) return {};
  unsigned char* der = nullptr;
  // With a null pointer passed in, OpenSSL allocates the buffer itself, and it has to be released
  // with OPENSSL_free. Hashing this DER form makes the fingerprint independent of how the PEM text
  // was laid out.
  const int size = i2d_PUBKEY(m_key.get(), &der);
  if (size <= 0) return {};
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_size = 0;
  const bool digested = EVP_Digest(der, static_cast<std::size_t>(size), digest.data(), &digest_size, EVP_sha256(),
                                   nullptr) == 1;
  // Released before the result is tested, so the early return below does not leak it.
  OPENSSL_free(der);
  if (!digested || digest_size < fingerprint_bytes) return {};
  // Two digits per byte, leading zeros kept: 0x0a and 0xff give "0aff". Eight bytes make 16
  // digits.
  return fmt::format("{:02x}", fmt::join(digest.begin(), digest.begin() + fingerprint_bytes, ""));
}

std::string signature_url_of(const std::string& url) {
  std::string result = url;
  // The suffix belongs to the path, so it goes before a query or fragment: "a.json?v=1" becomes
  // "a.json.sig?v=1". Without either, the search returns npos and the minimum picks the end.
  result.insert(std::min(url.find_first_of("?#"), url.size()), signature_suffix);
  return result;
}

// The pointer leads into the key of the process and must not be kept across set_catalogue_key.
// Null means that no key is set, which differs from a key that is set but unusable.
const CatalogueKey* catalogue_key() {
  const auto& key = key_of_process();
  return key ? &*key : nullptr;
}

void set_catalogue_key(std::optional<CatalogueKey> key) { key_of_process() = std::move(key); }

std::string signing_mode_text() {
  const CatalogueKey* key = catalogue_key();
  if (key == nullptr) return unsigned_mode;
  if (!key->usable()) return fmt::format(refusing_mode, unusable_key);
  return fmt::format(signed_mode, key->fingerprint());
}

// An empty result lets the document through; any other text is the reason for refusing it. The
// checks run from cheap to costly, and the signature is fetched only when a usable key exists and
// the URL is not a file URL.
std::string signature_refusal(const std::string& url, std::string_view document, const SignatureFetch& fetch,
                              const FetchOptions& options) {
  const CatalogueKey* key = catalogue_key();
  if (key == nullptr || url_is_file(url)) return {};
  // A key that is set but unusable refuses the document instead of falling back to the unsigned
  // mode.
  if (!key->usable()) return fmt::format(refused_detail, unusable_key);

  const std::string signature_url = signature_url_of(url);
  // Messages show the masked address, while the fetch below needs the real one.
  const std::string shown = diagnostics::mask_url_credentials(signature_url);
  std::ostringstream body;
  FetchReply reply;
  try {
    reply = fetch(signature_url, body, options);
  } catch (const TransferCancelled&) {
    // Passed on unchanged, so a cancelled transfer is not reported as a missing signature. This
    // handler has to stand before the one for std::runtime_error.
    throw;
  } catch (const std::runtime_error& error) {
    return fmt::format(refused_detail, fmt::format(no_signature_transfer, shown, error.what()));
  }
  // Result 2 is the case in which the server answered, so its status is worth showing; any other
  // result but 0 gets the text about the transfer library.
  if (reply.result == 2) {
    return fmt::format(refused_detail, fmt::format(no_signature_status, shown, reply.status));
  }
  if (reply.result != 0) return fmt::format(refused_detail, fmt::format(no_signature_library, shown));
  // The view points into body without a copy, which is enough because read_signature returns the
  // bytes by value.
  const auto signature = read_signature(body.view());
  if (!signature) return fmt::format(refused_detail, fmt::format(not_a_signature, shown));
  // The document must be the exact bytes as fetched; parsing and writing it out again could change
  // them and fail the check.
  if (!key->verifies(document, *signature)) return refused_reason;
  return {};
}
