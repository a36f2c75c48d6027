#pragma once
// The maker's side of signed web documents: an Ed25519 key pair and the detached signature of a
// document, in the formats config/signature.hpp reads.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "config/signature.hpp"

namespace signing {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Makes a new key pair: the private key (PKCS #8 PEM) in a file created with mode 0600, the public
// key (PEM) beside it. Refuses (Error) when either file exists, so that a key is never replaced by
// accident; leaves no file behind when it fails.
void make_key_pair(const std::filesystem::path& private_file, const std::filesystem::path& public_file);

// The signature of the document's bytes by the private key in the PEM file. Raises Error when the
// file cannot be read or holds no Ed25519 private key. An encrypted key asks for its pass phrase on
// the terminal.
Signature sign_document(const std::filesystem::path& private_file, std::string_view document);

// The whole content of a file; Error "Cannot read FILE" when it cannot be read.
std::string read_file(const std::filesystem::path& file);

// Replaces the file by the text through a temporary file beside it, so that a reader sees the old
// or the new content; the mode of a new file is 0644. Error "Cannot write FILE" on failure.
void replace_file(const std::filesystem::path& file, std::string_view text);

}  // namespace signing
