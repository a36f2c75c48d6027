#pragma once
// Firmware files on disk: their MD5, their place in the download cache, and their transfer.
//
// A caller (the wizard's download step) takes, for each http(s) file entry:
//   const auto path = cache_path(cache_dir, url);            // refuses paths leaving the cache
//   if (!exists(path) || md5_of_file(path) != md5) download_file(url, path, progress);
//   if (md5_of_file(path) != md5) ... the download did not give the announced file ...
// The digest comparison is the caller's: md5_of_file gives lower-case hexadecimal, compared as
// exact text, so an upper-case digest in a catalogue never verifies.
#include <filesystem>
#include <string>

#include "config/fetch_url.hpp"
#include "config/transfer.hpp"

// The MD5 (RFC 1321) of the whole file as 32 lower-case hexadecimal digits. Raises
// std::runtime_error "Cannot open file" when the file cannot be opened or read.
std::string md5_of_file(const std::filesystem::path& path);

// Where the file of an http(s) URL lies in the cache: the URL's path without query, fragment and
// leading "/", below cache_dir ("https://s/fw/a.bin?v=2" -> cache_dir/fw/a.bin). Raises
// std::runtime_error "The download URL <url> leads outside the download cache" for a path with a
// ".." segment (also percent-encoded) or that would otherwise resolve outside cache_dir (through a
// symbolic link, say), and "The download URL <url> names no file" for a path that ends in "/".
// The URL is named with its user and password masked.
std::filesystem::path cache_path(const std::filesystem::path& cache_dir, const std::string& url);

// Transfers an http or https URL into the file (its folders made, the file truncated) under the
// time-outs, redirect limit and protocol rules of every transfer, without the size cap of
// configuration documents. The progress callback (bytes received, total or 0 when unknown) may
// return false to cancel, which raises TransferCancelled ("Download cancelled"). Returns the
// result as fetch_url gives it: a status outside 200..299 leaves its body in the file and the
// result 2, for the MD5 check to refuse. A failed transfer raises std::runtime_error
// "Download failed: " + libcurl's text; a file that cannot be written raises "Cannot write file".
FetchReply download_file(const std::string& url, const std::filesystem::path& path,
                         const TransferProgress& progress = {});
