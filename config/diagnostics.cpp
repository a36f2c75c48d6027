#include "config/diagnostics.hpp"

#include <iostream>

#include <nlohmann/json.hpp>

namespace diagnostics {
namespace {

void mask_passwords(nlohmann::json& value) {
  if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      if (key == "password") {
        member = password_mask;
      } else {
        mask_passwords(member);
      }
    }
  } else if (value.is_array()) {
    for (auto& element : value) mask_passwords(element);
  }
}

}  // namespace

std::string masked_dump(const nlohmann::json& value) {
  nlohmann::json copy = value;
  mask_passwords(copy);
  // Invalid UTF-8 from a device or the web must not make the diagnostics throw.
  return copy.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void write_json(std::ostream& out, const nlohmann::json& value) {
  out << "\n\n" << masked_dump(value) << "\n\n";
  out.flush();
}

void write_json(const nlohmann::json& value) { write_json(std::cout, value); }

}  // namespace diagnostics
