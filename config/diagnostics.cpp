#include "config/diagnostics.hpp"

#include <algorithm>
#include <cctype>
#include <iostream>

#include <nlohmann/json.hpp>

namespace diagnostics {
namespace {

constexpr std::string_view secret_name = "password";
// Query keys that carry a secret when they contain one of these, in any case.
constexpr std::string_view secret_query_words[] = {"password", "token", "secret"};
constexpr std::string_view scheme_end = "://";
// Where the authority of a URL ends: its path, query or fragment, or the end of a word.
constexpr std::string_view authority_end = "/?#\\ \t\r\n\"'<>";
// Where a URL in a text ends.
constexpr std::string_view url_end = " \t\r\n\"'<>";

bool contains_ignoring_case(std::string_view text, std::string_view lower_word) {
  const auto found = std::search(text.begin(), text.end(), lower_word.begin(), lower_word.end(),
                                 [](char c, char s) { return std::tolower(static_cast<unsigned char>(c)) == s; });
  return found != text.end();
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
}

// The query key with its percent escapes decoded, so that "pass%77ord" is seen as what it is.
std::string decoded_key(std::string_view key) {
  std::string decoded;
  decoded.reserve(key.size());
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (key[i] == '%' && i + 2 < key.size() && hex_value(key[i + 1]) >= 0 && hex_value(key[i + 2]) >= 0) {
      decoded += static_cast<char>(hex_value(key[i + 1]) * 16 + hex_value(key[i + 2]));
      i += 2;
    } else {
      decoded += key[i];
    }
  }
  return decoded;
}

bool names_a_secret_query_key(std::string_view key) {
  const std::string decoded = decoded_key(key);
  return std::any_of(std::begin(secret_query_words), std::end(secret_query_words),
                     [&](std::string_view word) { return contains_ignoring_case(decoded, word); });
}

// Appends the query "k=v&k2=v2" with the values of secret keys masked.
void append_masked_query(std::string& masked, std::string_view query) {
  for (;;) {
    const auto end = query.find('&');
    const std::string_view pair = query.substr(0, end);
    const auto equals = pair.find('=');
    if (equals != std::string_view::npos && names_a_secret_query_key(pair.substr(0, equals))) {
      masked.append(pair.substr(0, equals + 1));
      masked.append(password_mask);
    } else {
      masked.append(pair);
    }
    if (end == std::string_view::npos) return;
    masked += '&';
    query.remove_prefix(end + 1);
  }
}

bool names_a_secret(std::string_view key) { return contains_ignoring_case(key, secret_name); }

// Writes the compact JSON text of a value with its secrets masked, as the library's dump with
// invalid UTF-8 replaced would write the masked copy, without copying the value: the containers
// are walked here and every scalar goes through the library's own serializer.
class MaskedWriter {
 public:
  explicit MaskedWriter(std::string& out)
      : m_out(out),
        m_serializer(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                     nlohmann::json::error_handler_t::replace) {}

  void write(const nlohmann::json& value) {
    if (value.is_object()) {
      m_out += '{';
      bool first = true;
      for (const auto& [key, member] : value.get_ref<const nlohmann::json::object_t&>()) {
        if (!first) m_out += ',';
        first = false;
        write_string(key);
        m_out += ':';
        if (names_a_secret(key)) {
          write_string(password_mask);
        } else {
          write(member);
        }
      }
      m_out += '}';
    } else if (value.is_array()) {
      m_out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) m_out += ',';
        first = false;
        write(element);
      }
      m_out += ']';
    } else if (value.is_string()) {
      const auto& text = value.get_ref<const std::string&>();
      if (text.find(scheme_end) != std::string::npos) {
        write_string(mask_url_credentials(text));
      } else {
        m_serializer.dump(value, false, false, 0);
      }
    } else {
      m_serializer.dump(value, false, false, 0);
    }
  }

 private:
  // A text written as a JSON string, escaped as the library escapes member names and values.
  void write_string(std::string_view text) {
    m_text.get_ref<std::string&>().assign(text);
    m_serializer.dump(m_text, false, false, 0);
  }

  std::string& m_out;
  nlohmann::detail::serializer<nlohmann::json> m_serializer;
  nlohmann::json m_text = std::string();
};

}  // namespace

std::string mask_url_credentials(std::string_view text) {
  std::string masked;
  masked.reserve(text.size());
  std::size_t done = 0;
  for (auto start = text.find(scheme_end); start != std::string_view::npos; start = text.find(scheme_end, done)) {
    const std::size_t authority = start + scheme_end.size();
    // A URL inside this one (in its query, say) is masked on its own in the next round.
    const std::size_t end = std::min({text.find_first_of(url_end, authority), text.find(scheme_end, authority), text.size()});
    const std::size_t authority_stop = std::min(text.find_first_of(authority_end, authority), end);
    const std::size_t at = text.substr(authority, authority_stop - authority).rfind('@');
    masked.append(text.substr(done, authority - done));
    std::size_t rest = authority;
    if (at != std::string_view::npos) {
      masked.append(password_mask);
      rest = authority + at;
    }
    const std::string_view tail = text.substr(rest, end - rest);
    const auto query = tail.find('?');
    if (query == std::string_view::npos) {
      masked.append(tail);
    } else {
      const auto fragment = std::min(tail.find('#', query), tail.size());
      masked.append(tail.substr(0, query + 1));
      append_masked_query(masked, tail.substr(query + 1, fragment - query - 1));
      masked.append(tail.substr(fragment));
    }
    done = end;
  }
  masked.append(text.substr(done));
  return masked;
}

std::string masked_dump(const nlohmann::json& value) {
  std::string text;
  // Invalid UTF-8 from a device or the web must not make the diagnostics throw: it is replaced.
  MaskedWriter(text).write(value);
  return text;
}

void write_json(std::ostream& out, const nlohmann::json& value) {
  out << "\n\n" << masked_dump(value) << "\n\n";
  out.flush();
}

void write_json(const nlohmann::json& value) { write_json(std::cout, value); }

}  // namespace diagnostics
