#include "devices/connection/connection.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "config/json_utils.hpp"

namespace {

using nlohmann::json;

constexpr std::string_view missing_member_text = "Connection description has no member \"{}\"";
constexpr std::string_view missing_param_text = "Connection description \"{}\" has no parameter \"{}\"";

}  // namespace

const json& description_member(const json& description, std::string_view name) {
  if (!description.is_object() || !description.contains(name)) {
    throw std::runtime_error(fmt::format(fmt::runtime(missing_member_text), name));
  }
  return *description.find(name);
}

const json& description_param(const json& description, std::string_view name) {
  const json& params = description_member(description, "params");
  if (!params.is_object() || !params.contains(name)) {
    const auto id = description.find("id");
    throw std::runtime_error(fmt::format(fmt::runtime(missing_param_text),
                                         json_utils::to<std::string>(id == description.end() ? json() : *id), name));
  }
  return *params.find(name);
}
