#pragma once
// The files an update run writes: from the device record's "install" package, every file entry the
// user kept ticked (its "update" true, its "local_path" set by the firmware fetch), in row order,
// each with the connection it names.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/json_utils.hpp"
#include "flashers/flasher_factory.hpp"

struct PlannedFile {
  nlohmann::json connection;  // the device's connection description of the entry's "connection"
  nlohmann::json entry;       // the file entry
  std::string local_path;     // the verified file
  FlasherRequest flasher;        // the entry's method with its connection's parameters, read
};

using UpdatePlan = std::vector<PlannedFile>;

namespace plan_text {
inline constexpr const char* no_connection = "No device connection found for ";
}  // namespace plan_text

// The plan, with the variables substituted in the connections and the file entries (the record is
// not changed). Every file entry goes to the diagnostics, ticked or not. A ticked entry whose
// "connection" names no connection of the device raises std::runtime_error "No device connection
// found for <id>", before any file is written; so does one whose method is unknown or whose
// connection's parameters do not read (read_flasher_request's errors); one without "local_path" raises
// the JSON library's error.
UpdatePlan plan_update(const nlohmann::json& device, const VariableTable& variables);
