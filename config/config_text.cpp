#include "config/config_text.hpp"

#include <fmt/format.h>

namespace {

using nlohmann::json;

// The library's id for a parse error that is not about a single token.
constexpr int nesting_error_id = 101;
constexpr const char* too_many_elements_text = "The document holds more elements than allowed";

// The library's tree builder with a count of the open containers and of the elements made. The
// library's own parser callback could check the nesting too, but it re-examines the open
// containers for every value, which makes large documents cost the square of their size; this
// stays linear.
class BoundedBuilder : public nlohmann::detail::json_sax_dom_parser<json> {
 public:
  using Builder = nlohmann::detail::json_sax_dom_parser<json>;

  BoundedBuilder(json& document, std::size_t elements_allowed)
      : Builder(document, /*allow_exceptions=*/true), m_elements_left(elements_allowed) {}

  std::size_t elements_left() const { return m_elements_left; }

  bool null() { return count() && Builder::null(); }
  bool boolean(bool value) { return count() && Builder::boolean(value); }
  bool number_integer(json::number_integer_t value) { return count() && Builder::number_integer(value); }
  bool number_unsigned(json::number_unsigned_t value) { return count() && Builder::number_unsigned(value); }
  bool number_float(json::number_float_t value, const json::string_t& text) {
    return count() && Builder::number_float(value, text);
  }
  bool string(json::string_t& value) { return count() && Builder::string(value); }
  bool binary(json::binary_t& value) { return count() && Builder::binary(value); }
  bool key(json::string_t& value) { return count() && Builder::key(value); }

  bool start_object(std::size_t elements) {
    enter();
    return Builder::start_object(elements);
  }
  bool end_object() {
    --m_depth;
    return Builder::end_object();
  }
  bool start_array(std::size_t elements) {
    enter();
    return Builder::start_array(elements);
  }
  bool end_array() {
    --m_depth;
    return Builder::end_array();
  }

 private:
  bool count() {
    if (m_elements_left == 0) throw TooManyElements();
    --m_elements_left;
    return true;
  }

  void enter() {
    count();
    // m_depth counts the containers already open around the one being started.
    if (m_depth >= max_config_nesting) {
      throw json::parse_error::create(
          nesting_error_id, 0, fmt::format("nesting deeper than {} levels", max_config_nesting), nullptr);
    }
    ++m_depth;
  }

  int m_depth = 0;
  std::size_t m_elements_left;
};

json parse_bounded(std::string_view text, std::size_t elements_allowed, std::size_t* elements_left) {
  json document;
  BoundedBuilder builder(document, elements_allowed);
  json::sax_parse(text, &builder, json::input_format_t::json, /*strict=*/true, /*ignore_comments=*/true);
  if (elements_left != nullptr) *elements_left = builder.elements_left();
  return document;
}

}  // namespace

TooManyElements::TooManyElements() : std::runtime_error(too_many_elements_text) {}

json parse_config_text(std::string_view text) {
  return parse_bounded(text, static_cast<std::size_t>(-1), nullptr);
}

json parse_config_text(std::string_view text, std::size_t& elements_left) {
  return parse_bounded(text, elements_left, &elements_left);
}
