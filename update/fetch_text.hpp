#pragma once
// The texts of a file that does not verify, as the wizard shows them.
namespace fetch_text {
inline constexpr const char* md5_mismatch = "md5 verification error";
inline constexpr const char* md5_mismatch_after_download = "md5 verification error after download";
}  // namespace fetch_text
