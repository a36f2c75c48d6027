/*
 * Makes Ed25519 keys and signatures through OpenSSL's EVP calls and throws when a key cannot be
 * made, written or used. Copies of a key object share one key pair, which is freed with the last
 * of them. The text of a signature file is the raw signature put through base64, with a line end
 * added.
 */
#include "tests/support/test_signing_key.hpp"

#include <stdexcept>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>

namespace test_support {
namespace {

std::string pem_of(EVP_PKEY* key, bool private_part) {
  BIO* bio = BIO_new(BIO_s_mem());
  const int written = private_part ? PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr)
                                   : PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  // Copied before BIO_free, because data points into the BIO's own buffer.
  std::string text(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  if (written != 1) throw std::runtime_error("the test key cannot be written");
  return text;
}

}  // namespace

TestSigningKey::TestSigningKey() : m_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {
  if (!m_key) throw std::runtime_error("no Ed25519 test key");
}

std::string TestSigningKey::public_pem() const { return pem_of(m_key.get(), false); }

std::string TestSigningKey::private_pem() const { return pem_of(m_key.get(), true); }

std::string TestSigningKey::signature(std::string_view text) const {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  std::string signature(64, '\0');
  std::size_t size = signature.size();
  // Ed25519 does its own hashing, so the digest is null and the whole text goes into one call.
  const bool signed_ok = EVP_DigestSignInit(context, nullptr, nullptr, nullptr, m_key.get()) == 1 &&
                         EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &size,
                                        reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
  EVP_MD_CTX_free(context);
  if (!signed_ok || size != 64) throw std::runtime_error("the test key cannot sign");
  return signature;
}

std::string TestSigningKey::signature_file_text(std::string_view text) const { return base64(signature(text)) + "\n"; }

std::string base64(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
  // writes: 64 bytes need 4 * 22 + 1 = 89, of which 88 are returned.
  std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
  const int size = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                   static_cast<int>(bytes.size()));
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(size));
}

}  // namespace test_support
