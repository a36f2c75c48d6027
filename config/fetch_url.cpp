#include "config/fetch_url.hpp"

#include <strings.h>

#include <iostream>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>

#include <curl/curl.h>

namespace {

constexpr const char* init_failed_text = "Failed to initialize libcurl\n";
constexpr const char* download_failed_prefix = "Download failed: ";

constexpr int fetched = 0;
constexpr int no_transfer_library = 1;
constexpr int bad_status = 2;

struct EasyHandleDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

std::size_t append_to_stream(char* data, std::size_t size, std::size_t count, void* user) {
  auto& out = *static_cast<std::ostream*>(user);
  out.write(data, static_cast<std::streamsize>(size * count));
  return size * count;
}

bool is_http_scheme(const char* scheme) {
  return scheme != nullptr && (strcasecmp(scheme, "http") == 0 || strcasecmp(scheme, "https") == 0);
}

}  // namespace

int fetch_url(const std::string& url, std::ostream& out) {
  std::unique_ptr<CURL, EasyHandleDeleter> handle(curl_easy_init());
  if (!handle) {
    std::cerr << init_failed_text;
    return no_transfer_library;
  }
  curl_easy_setopt(handle.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, &append_to_stream);
  curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, static_cast<void*>(&out));

  const CURLcode code = curl_easy_perform(handle.get());
  if (code != CURLE_OK) {
    throw std::runtime_error(std::string(download_failed_prefix) + curl_easy_strerror(code));
  }

  char* scheme = nullptr;
  curl_easy_getinfo(handle.get(), CURLINFO_SCHEME, &scheme);
  if (!is_http_scheme(scheme)) return fetched;
  long status = 0;
  curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
  return status >= 200 && status <= 299 ? fetched : bad_status;
}
