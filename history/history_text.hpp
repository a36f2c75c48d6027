#pragma once
// The history as text: one JSON object per row (a line of `korvex-flash --history --json`) and the
// table a terminal shows.
#include <array>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "history/history_store.hpp"

// {"id", "time", "program", "model", "device", "component", "version_before", "version_chosen",
// "file", "md5", "sha256", "outcome", "error", "duration_ms"}.
nlohmann::json history_json(const HistoryEntry& entry);
// The row of such an object; raises the JSON library's error when a member is missing or mistyped.
HistoryEntry history_entry_from_json(const nlohmann::json& object);

// The columns a row is shown in, by a terminal's table and the wizard's list alike.
inline constexpr std::array<const char*, 9> history_headings{"Time", "Program", "Model",  "Device", "Component",
                                                             "Version", "File",  "Result", "Seconds"};
// A row's texts under those headings: "1.2.0 -> 1.3.0" ("?" for an unknown version before), the
// outcome followed by ": " and the error when there is one, the duration in seconds to a tenth.
std::array<std::string, history_headings.size()> history_cells(const HistoryEntry& entry);

// The rows as an aligned table under a heading line: time, program, model, device, component,
// before -> chosen, file, outcome (with the error's text after a failure), duration in seconds.
std::string history_table(const std::vector<HistoryEntry>& rows);

// True for the rows a list marks: the file was not written as chosen or its end is unknown.
bool history_row_failed(const HistoryEntry& entry);
