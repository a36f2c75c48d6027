#include "config/diagnostics.hpp"

#include <algorithm>
#include <cctype>
#include <iostream>

#include <nlohmann/json.hpp>

namespace diagnostics {
namespace {

constexpr std::string_view secret_name = "password";
constexpr std::string_view scheme_end = "://";
// Where the authority of a URL ends: its path, query or fragment, or the end of a word.
constexpr std::string_view authority_end = "/?#\\ \t\r\n\"'<>";

bool names_a_secret(std::string_view key) {
  const auto found = std::search(key.begin(), key.end(), secret_name.begin(), secret_name.end(),
                                 [](char c, char s) { return std::tolower(static_cast<unsigned char>(c)) == s; });
  return found != key.end();
}

void mask_secrets(nlohmann::json& value) {
  if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      if (names_a_secret(key)) {
        member = password_mask;
      } else {
        mask_secrets(member);
      }
    }
  } else if (value.is_array()) {
    for (auto& element : value) mask_secrets(element);
  } else if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    if (text.find(scheme_end) != std::string::npos) text = mask_url_credentials(text);
  }
}

}  // namespace

std::string mask_url_credentials(std::string_view text) {
  std::string masked;
  masked.reserve(text.size());
  std::size_t done = 0;
  for (auto start = text.find(scheme_end); start != std::string_view::npos; start = text.find(scheme_end, done)) {
    const std::size_t authority = start + scheme_end.size();
    const std::size_t end = std::min(text.find_first_of(authority_end, authority), text.size());
    const std::size_t at = text.substr(authority, end - authority).rfind('@');
    masked.append(text.substr(done, authority - done));
    if (at != std::string_view::npos) {
      masked.append(password_mask);
      done = authority + at;
    } else {
      done = authority;
    }
  }
  masked.append(text.substr(done));
  return masked;
}

std::string masked_dump(const nlohmann::json& value) {
  nlohmann::json copy = value;
  mask_secrets(copy);
  // Invalid UTF-8 from a device or the web must not make the diagnostics throw.
  return copy.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void write_json(std::ostream& out, const nlohmann::json& value) {
  out << "\n\n" << masked_dump(value) << "\n\n";
  out.flush();
}

void write_json(const nlohmann::json& value) { write_json(std::cout, value); }

}  // namespace diagnostics
