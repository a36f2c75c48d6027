#pragma once
// A throw-away Ed25519 key pair made with OpenSSL for one test, and signatures by it in the ".sig"
// form (base64 of the 64 bytes), made without the program's own signing code.
#include <memory>
#include <string>
#include <string_view>

struct evp_pkey_st;

namespace test_support {

class TestSigningKey {
 public:
  TestSigningKey();

  // PEM texts of the pair.
  std::string public_pem() const;
  std::string private_pem() const;
  // The raw 64-byte signature of the text.
  std::string signature(std::string_view text) const;
  // The same in base64 with a line end, as a ".sig" file holds it.
  std::string signature_file_text(std::string_view text) const;

 private:
  std::shared_ptr<evp_pkey_st> m_key;
};

// Base64 (RFC 4648, padded, one line) of the bytes.
std::string base64(std::string_view bytes);

}  // namespace test_support
