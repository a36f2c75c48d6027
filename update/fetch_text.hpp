#pragma once
// The texts of a file that does not verify, as the wizard shows them.
#include "config/download.hpp"

namespace fetch_text {
inline constexpr const char* md5_mismatch = "md5 verification error";
inline constexpr const char* md5_mismatch_after_download = "md5 verification error after download";
inline constexpr const char* sha256_mismatch = "sha256 verification error";
inline constexpr const char* sha256_mismatch_after_download = "sha256 verification error after download";
// A program built with a catalogue key takes no file whose SHA-256 the signed catalogue leaves open.
inline constexpr const char* sha256_missing =
    "The catalogue gives no \"sha256\" for {}; this updater installs only files whose SHA-256 its signed catalogue names";

// The text of a file whose digest differs, for a file taken where it lay or just downloaded.
inline const char* mismatch(DigestMismatch which, bool downloaded) {
  if (which == DigestMismatch::sha256) return downloaded ? sha256_mismatch_after_download : sha256_mismatch;
  return downloaded ? md5_mismatch_after_download : md5_mismatch;
}
}  // namespace fetch_text
