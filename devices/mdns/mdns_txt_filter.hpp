#pragma once
// The TXT filter of a query, compiled once: a service passes when every filtered key is present
// and its whole value matches the key's ECMAScript pattern. Keys compare without regard to ASCII
// case (RFC 6763 6.4): the filter's keys are taken in lower case, as the collector keeps them.
#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "devices/mdns/mdns.hpp"

namespace mdns {

// Start of the error raised for a pattern that does not compile.
inline constexpr const char* text_bad_pattern = "Invalid regular expression for TXT key ";
// Start of the error raised when the pattern cannot be applied to a value.
inline constexpr const char* text_pattern_failed = "Regular expression could not be applied for TXT key ";
// Values are matched on at most this many characters.
inline constexpr std::size_t max_matched_text = 255;

class CompiledTxtFilter {
 public:
  // Keeps every service.
  CompiledTxtFilter() = default;
  // Raises std::runtime_error naming the key and the pattern when a pattern does not compile.
  explicit CompiledTxtFilter(const TxtFilter& filter);

  bool empty() const { return m_entries.empty(); }
  // The entries' keys must be in lower case.
  bool passes(const std::map<std::string, std::string>& txt) const;
  bool passes(const MdnsService& service) const { return passes(service.txt); }

  // The services that pass, in their order.
  std::vector<MdnsService> select(const std::vector<MdnsService>& services) const;

 private:
  struct Entry {
    std::string key;
    std::string pattern;
    std::regex regex;
  };
  std::vector<Entry> m_entries;
};

}  // namespace mdns
