/*
 * Compiles the patterns up front, so a bad one is reported before any service is looked at, then
 * tests services against all entries. An entry keeps its pattern text only for error messages.
 * With no entries everything passes.
 */
#include "devices/mdns/mdns_txt_filter.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "devices/mdns/mdns_wire_text.hpp"

namespace mdns {

CompiledTxtFilter::CompiledTxtFilter(const TxtFilter& filter) {
  for (const auto& [key, pattern] : filter) {
    try {
      // Keys differing only in case, such as "Id" and "id", would become two entries that must
      // both match.
      m_entries.push_back(Entry{ascii_lower(key), pattern, std::regex(pattern, std::regex::ECMAScript)});
    } catch (const std::regex_error& error) {
      throw std::runtime_error(fmt::format("{}\"{}\": \"{}\" ({})", text_bad_pattern, key, pattern, error.what()));
    }
  }
}

bool CompiledTxtFilter::passes(const std::map<std::string, std::string>& txt) const {
  for (const auto& entry : m_entries) {
    const auto found = txt.find(entry.key);
    if (found == txt.end()) {
      return false;
    }
    // A 300-character value is judged on its first 255, which bounds the work of the matcher.
    const std::string value = found->second.substr(0, max_matched_text);
    try {
      // regex_match needs the whole value: "ab" fails the pattern "a".
      if (!std::regex_match(value, entry.regex)) {
        return false;
      }
    } catch (const std::regex_error& error) {
      // Matching can also throw, for instance when a pattern grows too complex for the library.
      throw std::runtime_error(
          fmt::format("{}\"{}\": \"{}\" ({})", text_pattern_failed, entry.key, entry.pattern, error.what()));
    }
  }
  return true;
}

std::vector<MdnsService> CompiledTxtFilter::select(const std::vector<MdnsService>& services) const {
  std::vector<MdnsService> kept;
  for (const auto& service : services) {
    if (passes(service)) {
      kept.push_back(service);
    }
  }
  return kept;
}

}  // namespace mdns
