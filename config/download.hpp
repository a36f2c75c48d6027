#pragma once
// Firmware files on disk: their digests and their transfer.
//
// The cache policy (where files go, when a cached copy is reused) is the update layer's; this file
// gives the digests and the transfer. Digests are lower-case hexadecimal, compared as exact text,
// so an upper-case digest in a catalogue never verifies.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "config/fetch_url.hpp"
#include "config/transfer.hpp"

// The MD5 (RFC 1321) of the whole file as 32 lower-case hexadecimal digits. Raises
// std::runtime_error "Cannot open file" when the file cannot be opened or read.
std::string md5_of_file(const std::filesystem::path& path);

// The SHA-256 of the whole file as 64 lower-case hexadecimal digits; raises as md5_of_file.
std::string sha256_of_file(const std::filesystem::path& path);

// The MD5 of everything an open file holds, read from its start whatever its offset. Raises
// "Cannot open file" when it cannot be read.
std::string md5_of_descriptor(int fd);

// What a file entry says its file holds: "md5" (32 hexadecimal digits) and "sha256" (64). A digest
// the entry does not give is not checked; an entry that gives neither is checked against an empty
// MD5, which no file has.
struct ExpectedDigests {
  std::optional<std::string> md5;
  std::optional<std::string> sha256;
};

// The digest that differs; SHA-256 is named when both do.
enum class DigestMismatch { none, md5, sha256 };

// Reads everything the open file holds, from its start, once, feeding every digest that is
// expected, and compares. Raises "Cannot open file" when it cannot be read.
DigestMismatch check_digests(int fd, const ExpectedDigests& expected);
// The same for a file by its path; "Cannot open file" when it cannot be opened.
DigestMismatch check_file_digests(const std::filesystem::path& path, const ExpectedDigests& expected);
// The same for bytes read already: a flasher that reads its image once checks the very bytes it
// writes.
DigestMismatch check_digests(std::span<const std::uint8_t> bytes, const ExpectedDigests& expected);

// The digests a firmware file entry gives: its "md5" and "sha256" as text, a missing or null one
// not given.
ExpectedDigests expected_digests_of(const nlohmann::json& entry);

// Both digests of the open file in one pass, as a catalogue entry gives them.
struct FileDigests {
  std::string md5;
  std::string sha256;
};
FileDigests digests_of_descriptor(int fd);

// Transfers an http or https URL into the open file (written from its current offset) under the
// time-outs, redirect limit and protocol rules of every transfer, without the size cap of
// configuration documents. The progress callback (bytes received, total or 0 when unknown) may
// return false to cancel, which raises TransferCancelled ("Download cancelled"). Returns the
// result as fetch_url gives it: a status outside 200..299 leaves its body in the file and the
// result 2, for the MD5 check to refuse. A failed transfer raises std::runtime_error
// "Download failed: " + libcurl's text; a file that cannot be written raises "Cannot write file".
FetchReply download_file(const std::string& url, int fd, const TransferProgress& progress = {});
