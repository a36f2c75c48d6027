#pragma once
// The one set of libcurl settings behind every transfer of the updater: configuration documents
// (fetch_url) and firmware files (download). Time-outs, redirects and protocols are decided here.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

// Limits every transfer obeys. The defaults are the shipped ones; tests shorten them.
struct TransferLimits {
  // Connecting, TLS handshake included.
  std::chrono::milliseconds connect_timeout{10000};
  // A transfer that receives nothing for this long fails (libcurl counts whole seconds).
  std::chrono::seconds stall_timeout{10};
  // Redirects followed before the transfer fails.
  long max_redirects = 10;
  // Every fetch of one include resolution together (all entries, all attempts), so that slow or
  // silent servers cannot hold the start-up longer than this, however many documents name them.
  std::chrono::milliseconds resolution_time_limit{30000};
};

// The limits in force for the whole process.
TransferLimits transfer_limits();
void set_transfer_limits(const TransferLimits& limits);

// Called with the bytes received so far and the announced total (0 while unknown); false cancels.
using TransferProgress = std::function<bool(std::uint64_t received, std::uint64_t total)>;

struct TransferRequest {
  std::string url;
  // "file" URLs are refused unless this is set; http and https are always allowed, and redirects
  // may only lead to http or https.
  bool local_files = false;
  // Bodies longer than this fail with libcurl's "Maximum file size exceeded"; 0 means no cap.
  std::uint64_t max_bytes = 0;
  // The whole transfer; zero means no limit beyond the connect and stall time-outs.
  std::chrono::milliseconds time_limit{0};
  TransferProgress progress;
};

struct TransferResult {
  // False when libcurl could not be initialised ("Failed to initialize libcurl" is on stderr).
  bool started = false;
  // The URL that finally answered was http or https; status is then its response status.
  bool http = false;
  long status = 0;
};

// Raised when the progress callback cancelled the transfer.
class TransferCancelled : public std::runtime_error {
 public:
  TransferCancelled();
};

// Raised when a body grew past the request's max_bytes ("Download failed: Maximum file size
// exceeded").
class TransferTooLarge : public std::runtime_error {
 public:
  TransferTooLarge();
};

// Receives every block of the body; false ends the transfer as a failure to write.
using TransferSink = std::function<bool(const char* data, std::size_t size)>;

// Runs the transfer. A failure raises std::runtime_error "Download failed: " + libcurl's text
// (time-outs, refused protocols, too many redirects, a sink that refused a block); the size cap
// raises TransferTooLarge and a cancel TransferCancelled.
TransferResult run_transfer(const TransferRequest& request, const TransferSink& sink);
