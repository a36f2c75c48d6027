/*
 * Tries out the flashers' own connection reader on the file entries of a model's firmware and
 * turns the first parameter error into a sentence for the user. Nothing is opened or written here:
 * each entry is paired with the connection it names, and the walk stops at the first refusal.
 */
#include "update/flasher_connections.hpp"

#include <fmt/format.h>

#include "config/json_utils.hpp"
#include "config/url.hpp"
#include "devices/connection/connection.hpp"
#include "devices/connection/device_record.hpp"
#include "flashers/flasher_factory.hpp"

namespace {

using nlohmann::json;

using json_utils::member_or_null;

std::string refusal(const json& entry, const std::string& version, const ConnectionParamError& error) {
  const std::string file = url_file_name(json_utils::to<std::string>(member_or_null(entry, "file")));
  return fmt::format(fmt::runtime(flasher_connection_text::refusal), file, version, error.what());
}

}  // namespace

std::string flasher_connection_refusal(const json& model_entry, const json& connections,
                                       const VariableTable& variables) {
  const json& firmware = member_or_null(model_entry, "firmware");
  if (!firmware.is_object()) return {};
  // The lookup below works on a device record, so the bare list is wrapped as one, with its
  // variables substituted once for all entries.
  const json record = {{"connections", substitute_variables(connections, variables)}};
  for (const auto& [version, package] : firmware.items()) {
    const json& components = member_or_null(package, "components");
    if (!components.is_object()) continue;
    for (const json& entries : components) {
      if (!entries.is_array()) continue;
      for (const json& written : entries) {
        const json* connection = find_record_connection(record, member_or_null(written, "connection"));
        if (connection == nullptr) continue;
        const json entry = substitute_variables(written, variables);
        try {
          // The request read is dropped; only whether reading it throws matters.
          read_flasher_request(*connection, entry);
        } catch (const ConnectionParamError& error) {
          return refusal(entry, version, error);
        } catch (const IFlasher::Error&) {
          // No flasher, or a bad "step_ms": the plan refuses the file when it is ticked.
        }
      }
    }
  }
  return {};
}
