#include "config/config_text.hpp"

#include <fmt/format.h>

namespace {

using nlohmann::json;

// The library's id for a parse error that is not about a single token.
constexpr int nesting_error_id = 101;

// The library's tree builder with a count of the open containers. The library's own parser
// callback would do the same check, but it re-examines the open containers for every value, which
// makes large documents cost the square of their size; this stays linear.
class NestingLimitedBuilder : public nlohmann::detail::json_sax_dom_parser<json> {
 public:
  using Builder = nlohmann::detail::json_sax_dom_parser<json>;
  using Builder::Builder;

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
  void enter() {
    // m_depth counts the containers already open around the one being started.
    if (m_depth >= max_config_nesting) {
      throw json::parse_error::create(
          nesting_error_id, 0, fmt::format("nesting deeper than {} levels", max_config_nesting), nullptr);
    }
    ++m_depth;
  }

  int m_depth = 0;
};

}  // namespace

json parse_config_text(std::string_view text) {
  json document;
  NestingLimitedBuilder builder(document, /*allow_exceptions=*/true);
  json::sax_parse(text, &builder, json::input_format_t::json, /*strict=*/true, /*ignore_comments=*/true);
  return document;
}
