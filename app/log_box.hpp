#pragma once
// The run's log as the user meets it: every error box names the log file and offers "Open log",
// which shows it in the desktop's viewer.
#include <filesystem>
#include <string>

#include <wx/string.h>

class wxWindow;

namespace log_box_text {
inline constexpr const char* open_log = "Open log";
inline constexpr const char* error_caption = "Error";
inline constexpr const char* log_named = "The log of this run, for support: {}";
inline constexpr const char* details = "Details";
}  // namespace log_box_text

// The log file of this run; empty when none is written.
void set_run_log_file(const std::filesystem::path& file);
const std::filesystem::path& run_log_file();

// "The log of this run, for support: <file>", or "" without a log.
std::string log_file_line();

// Opens the log file with the desktop's viewer for its type (nothing without a log).
void open_run_log();

// A message box with the text, the caption and the style's icon, over the parent; with a log, the
// text is followed by the log's line and the box has an "Open log" button beside OK. The details
// (the technical text behind the plain words), when there are any, sit behind a "Details"
// expander. The keyboard focus goes back to where it was when the box closes.
void show_error_box(const std::string& text, const wxString& caption, long icon, wxWindow* parent,
                    const std::string& details = {});

// A failure the user reads: the text and the details on standard error (so in the log), then the
// error box with the details behind its expander.
void report_error(const std::string& text, const std::string& details, const wxString& caption, wxWindow* parent);
