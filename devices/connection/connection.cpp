/*
 * Builds the error text for unusable connection descriptions and reads a description's "id". The
 * text must come out even when the description itself is broken, so the error path looks up the id
 * leniently through text_id, while the public connection_id throws. Values reach the text through
 * one helper that masks and shortens them.
 */
#include "devices/connection/connection.hpp"

#include <cstddef>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/diagnostics.hpp"

namespace {

using nlohmann::json;

constexpr std::string_view error_text = "{}: {} \"{}\" must be {}";
constexpr std::string_view found_text = ", got {}";
constexpr std::string_view named_connection_text = "Connection {}";
constexpr const char* unnamed_connection_text = "Connection description";
constexpr const char* description_member_text = "member";
constexpr const char* parameter_text = "parameter";
constexpr const char* nothing_text = "nothing";
constexpr const char* a_text = "a text";
constexpr const char* id_member = "id";
// A value longer than this is cut (between characters) and ends in "...".
constexpr std::size_t max_shown_value = 60;

// Gives "" for a description that is no object or has no text "id", so building an error never
// raises a second one.
std::string text_id(const json& description) {
  if (!description.is_object()) return {};
  const auto id = description.find(id_member);
  return id != description.end() && id->is_string() ? id->get<std::string>() : std::string();
}

// The value as an error may show it: compact JSON with its secrets masked, cut when long.
std::string shown(const json& value) {
  std::string text = diagnostics::masked_dump(value);
  if (text.size() <= max_shown_value) return text;
  // Counts bytes of UTF-8. When the byte at the cut continues a character, the cut moves back to
  // that character's start: a two-byte character at bytes 59 and 60 is dropped whole, leaving 59
  // bytes before the dots.
  std::size_t cut = max_shown_value;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text + "...";
}

std::string error_message(const json& description, ConnectionParamError::Place place, const std::string& member,
                          const std::string& expected, const json* found, bool secret) {
  const std::string id = text_id(description);
  // The id is wrapped as JSON so that it comes out quoted and obeys the same length limit as other
  // values.
  const std::string connection =
      id.empty() ? unnamed_connection_text : fmt::format(fmt::runtime(named_connection_text), shown(json(id)));
  std::string message = fmt::format(
      fmt::runtime(error_text), connection,
      place == ConnectionParamError::Place::Description ? description_member_text : parameter_text, member, expected);
  // For a secret the whole ", got ..." part is left out, so the text does not even tell whether a
  // value was present.
  if (!secret) message += fmt::format(fmt::runtime(found_text), found == nullptr ? nothing_text : shown(*found));
  return message;
}

}  // namespace

// The base class is initialised first, so the message is built from member and expected before
// they are moved into the fields. found is read only for the message and is not kept.
ConnectionParamError::ConnectionParamError(const json& description, Place place, std::string member,
                                           std::string expected, const json* found, bool secret)
    : std::runtime_error(error_message(description, place, member, expected, found, secret)),
      m_connection_id(text_id(description)),
      m_member(std::move(member)),
      m_expected(std::move(expected)) {}

std::string connection_id(const json& description) {
  // Stays null when there is no "id" to point at, which the error shows as "got nothing"; an id of
  // 5 gives "got 5". An empty text is accepted and returned.
  const json* id = nullptr;
  if (description.is_object()) {
    if (const auto it = description.find(id_member); it != description.end()) id = &*it;
  }
  if (id == nullptr || !id->is_string()) {
    throw ConnectionParamError(description, ConnectionParamError::Place::Description, id_member, a_text, id);
  }
  return id->get<std::string>();
}
