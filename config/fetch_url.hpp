#pragma once
// Configuration documents fetched into memory.
#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>

// A configuration document larger than this is refused as a failed fetch.
inline constexpr std::uint64_t max_document_bytes = std::uint64_t{32} << 20;

struct FetchOptions {
  // "file" URLs are allowed only for documents included by a local document.
  bool local_files = false;
  // The whole transfer; zero means no limit beyond the connect and stall time-outs.
  std::chrono::milliseconds time_limit{0};
  // A body longer than this fails (TransferTooLarge); never more than max_document_bytes.
  std::uint64_t max_bytes = max_document_bytes;
  // Asked while the transfer runs; false cancels it (TransferCancelled). Empty: never cancelled.
  std::function<bool()> keep_going = {};
};

struct FetchReply {
  int result = 0;   // as fetch_url returns it
  long status = 0;  // the http(s) response status, 0 for other schemes
};

struct TransferResult;
// The reply for a finished transfer: 1 when it never started, 2 for an http(s) status outside
// 200..299, else 0.
FetchReply fetch_reply(const TransferResult& result);

// Fetches the URL into the stream under the limits of transfer.hpp, following up to 10 redirects
// (to http or https only). Returns 0 when fetched, 1 when the transfer library cannot be
// initialised, 2 for an http(s) status outside 200..299. A failed transfer (time-outs, a refused
// protocol, too many redirects) raises std::runtime_error "Download failed: " + libcurl's text; a
// body past the options' max_bytes raises TransferTooLarge (the same kind of text), a cancel
// TransferCancelled.
int fetch_url(const std::string& url, std::ostream& out, const FetchOptions& options = {});

// fetch_url with the response status for messages.
FetchReply fetch_document(const std::string& url, std::ostream& out, const FetchOptions& options = {});
