/*
 * Turns history rows into text in two forms: JSON objects, which can be read back into rows, and
 * an aligned table. history_cells makes the display texts of one row, and history_table measures
 * and joins them under history_headings. Nothing here keeps state or touches the database, so each
 * result depends on its arguments alone.
 */
#include "history/history_text.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

#include <fmt/format.h>

namespace {

using nlohmann::json;

constexpr const auto& headings = history_headings;
constexpr const char* version_change = "{} -> {}";
constexpr const char* no_rows_text = "No updates recorded.\n";
constexpr const char* column_gap = "  ";

}  // namespace

// The cells must stand in the order of history_headings, since the table pairs the two by index
// alone.
std::array<std::string, history_headings.size()> history_cells(const HistoryEntry& e) {
  // The error is appended whatever the outcome is: "failed" with "timeout" gives "failed:
  // timeout".
  const std::string result = e.error.empty() ? e.outcome : fmt::format("{}: {}", e.outcome, e.error);
  return {e.time,
          e.program,
          e.model,
          e.device,
          e.component,
          fmt::format(version_change, e.version_before.empty() ? "?" : e.version_before, e.version_chosen),
          e.file,
          result,
          fmt::format("{:.1f}", static_cast<double>(e.duration_ms) / 1000.0)};
}

// Each inner pair begins with a string, which makes the JSON library build an object rather than
// an array. The keys must match those history_entry_from_json reads.
json history_json(const HistoryEntry& e) {
  return {{"id", e.id},
          {"time", e.time},
          {"program", e.program},
          {"model", e.model},
          {"device", e.device},
          {"component", e.component},
          {"version_before", e.version_before},
          {"version_chosen", e.version_chosen},
          {"file", e.file},
          {"md5", e.md5},
          {"sha256", e.sha256},
          {"outcome", e.outcome},
          {"error", e.error},
          {"duration_ms", e.duration_ms}};
}

// Members beyond these are ignored; at() throws for a missing one, so no half-filled row is
// returned.
HistoryEntry history_entry_from_json(const json& o) {
  HistoryEntry e;
  e.id = o.at("id").get<std::int64_t>();
  e.time = o.at("time").get<std::string>();
  e.program = o.at("program").get<std::string>();
  e.model = o.at("model").get<std::string>();
  e.device = o.at("device").get<std::string>();
  e.component = o.at("component").get<std::string>();
  e.version_before = o.at("version_before").get<std::string>();
  e.version_chosen = o.at("version_chosen").get<std::string>();
  e.file = o.at("file").get<std::string>();
  e.md5 = o.at("md5").get<std::string>();
  e.sha256 = o.at("sha256").get<std::string>();
  e.outcome = o.at("outcome").get<std::string>();
  e.error = o.at("error").get<std::string>();
  e.duration_ms = o.at("duration_ms").get<std::int64_t>();
  return e;
}

std::string history_table(const std::vector<HistoryEntry>& rows) {
  if (rows.empty()) return no_rows_text;
  std::vector<std::array<std::string, headings.size()>> table;
  table.reserve(rows.size());
  std::array<std::size_t, headings.size()> widths{};
  // Widths start at the headings' lengths, so a column of short or empty cells still fits its
  // heading. "Time" starts at 4 and grows to 20 with "2026-12-16T09:06:52Z".
  for (std::size_t c = 0; c < headings.size(); ++c) widths[c] = std::string(headings[c]).size();
  for (const HistoryEntry& row : rows) {
    table.push_back(history_cells(row));
    for (std::size_t c = 0; c < headings.size(); ++c) widths[c] = std::max(widths[c], table.back()[c].size());
  }
  std::string text;
  // Generic because the headings are C strings while the rows hold std::string.
  auto add_line = [&](const auto& line) {
    std::string out;
    for (std::size_t c = 0; c < headings.size(); ++c) {
      // The last column is not padded, so no line ends in spaces.
      out += c + 1 == headings.size() ? std::string(line[c]) : fmt::format("{:<{}}{}", line[c], widths[c], column_gap);
    }
    text += out + "\n";
  };
  add_line(headings);
  for (const auto& line : table) add_line(line);
  return text;
}

// Any outcome text other than success counts, including "not finished", "cancelled" and texts
// added later.
bool history_row_failed(const HistoryEntry& entry) { return entry.outcome != history_outcome::success; }
