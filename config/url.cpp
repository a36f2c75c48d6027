#include "config/url.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include <curl/curl.h>

// These helpers see text from the web documents. They are plain scans rather than std::regex
// matches: the regex engine of the standard library recurses once per character of a repetition
// and runs out of stack on long text, while these scans give the same results in constant stack.

namespace {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool is_scheme_char(char c) {
  return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  // The prefixes are lower-case ASCII letters and punctuation.
  return std::equal(prefix.begin(), prefix.end(), text.begin(), [](char expected, char c) {
    return c == expected || (is_ascii_letter(c) && (c | 0x20) == expected);
  });
}

// The text up to the first "?" or "#".
std::string_view without_query(std::string_view url) {
  const auto cut = url.find_first_of("?#");
  return cut == std::string_view::npos ? url : url.substr(0, cut);
}

// Host part and path as "[^/]+(/.*)?" at the end of the text: the path (or "/" when there is none),
// or nothing when the text does not have that form. "." does not match line ends.
std::optional<std::string> path_after_host(std::string_view rest) {
  if (rest.empty() || rest.front() == '/') return std::nullopt;
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::string("/");
  const auto path = rest.substr(slash);
  if (path.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  return std::string(path);
}

}  // namespace

bool url_is_absolute(const std::string& url) {
  if (url.size() >= 2 && url.compare(0, 2, "//") == 0) return true;
  // A scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  if (url.empty() || !is_ascii_letter(url.front())) return false;
  const auto end = std::find_if_not(url.begin() + 1, url.end(), is_scheme_char);
  return end != url.end() && *end == ':';
}

bool url_is_web(const std::string& url) {
  return starts_with_ignoring_case(url, "http://") || starts_with_ignoring_case(url, "https://");
}

bool url_is_file(const std::string& url) { return starts_with_ignoring_case(url, "file:"); }

std::string url_directory(const std::string& url) {
  auto text = without_query(url);
  if (!text.empty() && text.back() == '/') text.remove_suffix(1);
  const auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return {};
  return std::string(text.substr(0, slash));
}

std::string url_file_name(const std::string& url) {
  const auto text = without_query(url);
  const auto slash = text.rfind('/');
  return std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

std::string url_path(const std::string& url) {
  const std::string_view text = url;
  for (std::string_view prefix : {"https://", "http://"}) {
    if (starts_with_ignoring_case(text, prefix)) {
      if (auto path = path_after_host(text.substr(prefix.size()))) return *path;
      break;
    }
  }
  if (auto path = path_after_host(text)) return *path;
  return url;
}

std::string url_host(const std::string& url) {
  CURLU* handle = curl_url();
  if (handle == nullptr) return {};
  std::string host;
  char* part = nullptr;
  if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(handle, CURLUPART_HOST, &part, 0) == CURLUE_OK && part != nullptr) {
    host = part;
  }
  curl_free(part);
  curl_url_cleanup(handle);
  return host;
}

bool url_may_be_loaded_by_page(const std::string& url) {
  if (url.find('#') != std::string::npos) return false;
  if (starts_with_ignoring_case(url, "data:")) return true;
  // Control characters and spaces never belong in a web URL; a parser that dropped them would see
  // another URL than this check did.
  const bool clean = std::none_of(url.begin(), url.end(), [](char c) {
    return static_cast<unsigned char>(c) <= ' ' || c == 0x7f;
  });
  return clean && url_is_web(url);
}
