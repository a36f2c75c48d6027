#include "config/config_text.hpp"

#include <fmt/format.h>

namespace {

using nlohmann::json;

// The library's id for a parse error that is not about a single token.
constexpr int nesting_error_id = 101;

bool opens_container(json::parse_event_t event) {
  return event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
}

}  // namespace

json parse_config_text(std::string_view text) {
  // depth counts the containers already open around the one being started.
  const json::parser_callback_t limit_nesting = [](int depth, json::parse_event_t event, json&) {
    if (opens_container(event) && depth >= max_config_nesting) {
      throw json::parse_error::create(
          nesting_error_id, 0, fmt::format("nesting deeper than {} levels", max_config_nesting), nullptr);
    }
    return true;
  };
  return json::parse(text, limit_nesting, /*allow_exceptions=*/true, /*ignore_comments=*/true);
}
