#pragma once
// Signed web documents. A build made with a catalogue key (the Ed25519 public key of the maker)
// merges a document fetched over http(s) only when the URL plus ".sig" holds a detached signature
// over the document's exact bytes that this key verifies. A build without a key merges as before.
//
// A ".sig" file is the raw 64-byte Ed25519 signature in base64 (RFC 4648, with padding), usually
// one line; line ends and blanks around or inside the text are allowed, nothing else.
#include <array>
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/fetch_url.hpp"

struct evp_pkey_st;

inline constexpr std::size_t signature_size = 64;
inline constexpr const char* signature_suffix = ".sig";
// A ".sig" text longer than this is refused unread: 88 base64 characters and room for line ends.
inline constexpr std::size_t max_signature_text = 1024;

using Signature = std::array<unsigned char, signature_size>;

// The signature of a ".sig" text; nullopt for text that is not the base64 of exactly 64 bytes.
std::optional<Signature> read_signature(std::string_view text);

// The ".sig" text of a signature: 88 base64 characters and a line end.
std::string signature_text(const Signature& signature);

// An Ed25519 public key read from PEM ("-----BEGIN PUBLIC KEY-----"). A text that holds no such
// key gives a key that verifies nothing, so a build whose key cannot be read refuses every web
// document rather than taking unsigned ones.
class CatalogueKey {
 public:
  explicit CatalogueKey(std::string_view pem);

  // True when the text held an Ed25519 public key.
  bool usable() const { return m_key != nullptr; }
  // True when the signature is this key's over exactly these bytes.
  bool verifies(std::string_view document, const Signature& signature) const;
  // The first 16 hexadecimal digits of the SHA-256 of the key's DER bytes (SubjectPublicKeyInfo),
  // for telling keys apart in a log; empty for an unusable key.
  std::string fingerprint() const;

 private:
  std::shared_ptr<evp_pkey_st> m_key;
};

// The key of this build; null when web documents need no signature. A build with a key sets it
// before main (config/builtin_config.cpp); tests set their own.
const CatalogueKey* catalogue_key();
void set_catalogue_key(std::optional<CatalogueKey> key);

// How this build treats web documents, for the log's header: "web documents must be signed (key
// fingerprint 1a2b3c4d5e6f7a8b)", "web documents are not signed (this build has no catalogue
// key)", or, for a key that cannot be read, that every web document is refused.
std::string signing_mode_text();

// Where the signature of the document at the URL lies: ".sig" appended to its path, before any
// query or fragment ("https://s/a.json?v=2" -> "https://s/a.json.sig?v=2").
std::string signature_url_of(const std::string& url);

// How the ".sig" file is fetched: like the document itself (IncludeResolver::Fetch).
using SignatureFetch = std::function<FetchReply(const std::string& url, std::ostream& body, const FetchOptions& options)>;

// Empty when the document fetched from the URL may be merged: no key is set, the URL is a local
// "file" URL, or the signature at signature_url_of(URL) verifies. Otherwise the reason for the include's
// failure line, beginning "the signature does not verify".
std::string signature_refusal(const std::string& url, std::string_view document, const SignatureFetch& fetch,
                              const FetchOptions& options);
