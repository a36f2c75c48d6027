/*
 * Runs one libcurl transfer to its end on the calling thread, handing the body to the caller's
 * sink block by block. The callbacks note in a shared state why they stopped, and run_transfer
 * turns those notes and libcurl's result code into exceptions once the transfer has returned. The
 * process-wide limits sit behind a mutex and are copied as a transfer starts, so a later change
 * reaches new transfers only. An HTTP error status is no failure here: the body of a 404 goes to
 * the sink, and the caller must judge the status.
 */
#include "config/transfer.hpp"

#include <strings.h>

#include <iostream>
#include <memory>
#include <mutex>

#include <curl/curl.h>

namespace {

constexpr const char* init_failed_text = "Failed to initialize libcurl\n";
constexpr const char* download_failed_prefix = "Download failed: ";
constexpr const char* cancelled_text = "Download cancelled";
constexpr const char* web_protocols = "http,https";
constexpr const char* local_protocols = "http,https,file";
// "Nothing received" for the stall time-out: below one byte per second.
constexpr long stall_speed = 1;

std::mutex limits_mutex;
TransferLimits limits_in_force;

struct EasyHandleDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

// libcurl reaches this through a raw pointer, so it must outlive curl_easy_perform; request and
// sink are borrowed from run_transfer's caller.
struct TransferState {
  const TransferRequest* request = nullptr;
  const TransferSink* sink = nullptr;
  std::uint64_t received = 0;
  bool too_large = false;
  bool cancelled = false;
};

// Returning fewer bytes than offered makes libcurl stop with a write error; too_large tells the
// cap from a sink that refused. The block that crosses the cap is not passed on: with max_bytes
// 100 and 90 received, a block of 20 makes 110 and is dropped, but the sink has already had the
// first 90.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& state = *static_cast<TransferState*>(user);
  const std::size_t bytes = size * count;
  state.received += bytes;
  if (state.request->max_bytes != 0 && state.received > state.request->max_bytes) {
    state.too_large = true;
    return 0;
  }
  return (*state.sink)(data, bytes) ? bytes : 0;
}

int on_progress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto& state = *static_cast<TransferState*>(user);
  const auto to_count = [](curl_off_t value) { return value > 0 ? static_cast<std::uint64_t>(value) : 0u; };
  if (state.request->progress(to_count(now), to_count(total))) return 0;
  state.cancelled = true;
  return 1;
}

bool is_http_scheme(const char* scheme) {
  return scheme != nullptr && (strcasecmp(scheme, "http") == 0 || strcasecmp(scheme, "https") == 0);
}

std::runtime_error download_failed(CURLcode code) {
  return std::runtime_error(std::string(download_failed_prefix) + curl_easy_strerror(code));
}

}  // namespace

TransferLimits transfer_limits() {
  std::lock_guard lock(limits_mutex);
  return limits_in_force;
}

void set_transfer_limits(const TransferLimits& limits) {
  std::lock_guard lock(limits_mutex);
  limits_in_force = limits;
}

TransferCancelled::TransferCancelled() : std::runtime_error(cancelled_text) {}

TransferTooLarge::TransferTooLarge()
    : std::runtime_error(std::string(download_failed_prefix) + curl_easy_strerror(CURLE_FILESIZE_EXCEEDED)) {}

TransferResult run_transfer(const TransferRequest& request, const TransferSink& sink) {
  TransferResult result;
  // Frees the handle on every way out, the throws below included.
  std::unique_ptr<CURL, EasyHandleDeleter> owner(curl_easy_init());
  CURL* handle = owner.get();
  if (handle == nullptr) {
    std::cerr << init_failed_text;
    return result;
  }
  result.started = true;
  const TransferLimits limits = transfer_limits();
  TransferState state{&request, &sink};

  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  // Time-outs must not rely on signals, which act on the whole process and mix badly with threads.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, request.local_files ? local_protocols : web_protocols);
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, web_protocols);
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, limits.max_redirects);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, stall_speed);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall_timeout.count()));
  if (request.time_limit.count() > 0) {
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.time_limit.count()));
  }
  if (request.max_bytes != 0) {
    curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_bytes));
  }
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, static_cast<void*>(&state));
  // libcurl makes no progress calls until NOPROGRESS is cleared. on_progress is installed only
  // here, so it may call request.progress without testing it.
  if (request.progress) {
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, static_cast<void*>(&state));
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  }

  const CURLcode code = curl_easy_perform(handle);
  // Tested before the code, because a cancel also surfaces as a libcurl error and would otherwise
  // read as a failed download.
  if (state.cancelled) throw TransferCancelled();
  // libcurl refuses an announced length past the cap before any byte arrives.
  if (state.too_large || code == CURLE_FILESIZE_EXCEEDED) throw TransferTooLarge();
  if (code != CURLE_OK) throw download_failed(code);

  // The string belongs to the handle, so it is read while owner still holds it.
  char* scheme = nullptr;
  curl_easy_getinfo(handle, CURLINFO_SCHEME, &scheme);
  result.http = is_http_scheme(scheme);
  if (result.http) curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &result.status);
  return result;
}
