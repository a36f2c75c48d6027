/*
 * Shows an update run on one wizard page, from progress to outcome. start_run clears what an
 * earlier run left, show then replaces file line, state line and gauge as the run advances, and
 * show_success, show_unconfirmed or show_failure sets the closing state; before the first two, the
 * read-back passes through show_waiting and show_installed when the run wrote something. The
 * outcome methods change only the parts they need, so the page relies on start_run to put back
 * heading, weight and notice. Texts that get wrapped are also kept unwrapped, because Wrap puts
 * line breaks into the label.
 */
#include "app/programming_page.hpp"

#include <fmt/format.h>
#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "app/log_box.hpp"
#include "app/wx_text.hpp"

namespace {
constexpr const char* update_successful_text = "Update successful.";
constexpr const char* update_failed_text = "Update failed.";
constexpr const char* failed_heading = "The update failed";
constexpr const char* update_unconfirmed_text = "Update not confirmed.";
constexpr const char* unconfirmed_heading = "The device did not confirm the update";
constexpr const char* cancelling_notice =
    "Stopping the update: waiting for the device to finish its current step. "
    "The window closes as soon as it has.";
constexpr int border = 10;
// The window name of the state line, by which tests find it.
constexpr const char* state_line_name = "stateLine";
// The window names of the versions read back after a run and of the log line.
constexpr const char* installed_lines_name = "installedLines";
constexpr const char* log_line_name = "logLine";
// Notices wrap at this width; the page grows no wider for a long error text.
constexpr int notice_width = 460;
}  // namespace

ProgrammingPage::ProgrammingPage(wxWizard* wizard, const std::string& title)
    : wxWizardPageSimple(wizard), m_title(title) {
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  m_heading = new wxStaticText(this, wxID_ANY, to_wx(title));
  sizer->Add(m_heading, 0, wxEXPAND | wxALL, border);
  m_file_text = new wxStaticText(this, wxID_ANY, wxEmptyString);
  sizer->Add(m_file_text, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, border);
  m_state_text = new wxStaticText(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0, state_line_name);
  const wxFont label_font = m_state_text->GetFont();
  // The state line keeps the label font's point size, so 10 points stay 10 in the teletype face; a
  // font that is invalid or has no positive point size falls back to wxFontInfo's default.
  wxFontInfo mono = label_font.IsOk() && label_font.GetPointSize() > 0 ? wxFontInfo(label_font.GetPointSize())
                                                                        : wxFontInfo();
  m_state_text->SetFont(wxFont(mono.Family(wxFONTFAMILY_TELETYPE)));
  sizer->Add(m_state_text, 0, wxEXPAND | wxALL, border);
  m_gauge = new wxGauge(this, wxID_ANY, gauge_range, wxDefaultPosition, wxDefaultSize, wxGA_HORIZONTAL);
  sizer->Add(m_gauge, 0, wxEXPAND | wxALL, border);
  m_installed = new wxStaticText(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0,
                                 installed_lines_name);
  sizer->Add(m_installed, 0, wxEXPAND | wxLEFT | wxRIGHT, border);
  m_notice = new wxStaticText(this, wxID_ANY, wxEmptyString);
  // The notice alone has a proportion of 1 in the page's sizer, so it takes the spare height.
  sizer->Add(m_notice, 1, wxEXPAND | wxALL, border);
  auto* log_row = new wxBoxSizer(wxHORIZONTAL);
  m_log_text = new wxStaticText(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0, log_line_name);
  log_row->Add(m_log_text, 1, wxALIGN_CENTER_VERTICAL | wxRIGHT, border);
  m_open_log = new wxButton(this, wxID_ANY, log_box_text::open_log);
  m_open_log->Bind(wxEVT_BUTTON, [](wxCommandEvent&) { open_run_log(); });
  log_row->Add(m_open_log, 0, wxALIGN_CENTER_VERTICAL);
  sizer->Add(log_row, 0, wxEXPAND | wxALL, border);
  // Hidden before the fit, these take no space until there is text for them.
  m_installed->Hide();
  m_log_text->Hide();
  m_open_log->Hide();
  SetSizerAndFit(sizer);
}

// The gauge is not restored here: after a failure it stays hidden until show is called, which also
// replaces the old file and state lines.
void ProgrammingPage::start_run() {
  m_heading->SetLabel(to_wx(m_title));
  set_bold(m_heading, false);
  set_bold(m_state_text, false);
  set_notice({});
  show_installed({});
  show_log({});
}

void ProgrammingPage::show(const RunDisplay& display) {
  m_file_text->SetLabel(to_wx(display.file_line));
  m_state_text->SetLabel(to_wx(display.state_line));
  m_gauge->SetValue(display.gauge);
  m_gauge->Show();
}

void ProgrammingPage::show_success() {
  m_state_text->SetLabel(update_successful_text);
  set_bold(m_state_text);
}

// Normal weight, since bold marks an outcome and this state is still open.
void ProgrammingPage::show_waiting(const std::string& text) {
  m_state_text->SetLabel(to_wx(text));
  set_bold(m_state_text, false);
}

void ProgrammingPage::show_installed(const std::vector<std::string>& lines) {
  m_installed_lines = lines;
  std::string text;
  // The text is still empty at the first line, so a and b become two rows with no break before or
  // after them.
  for (const std::string& line : lines) text += (text.empty() ? "" : "\n") + line;
  m_installed->SetLabel(to_wx(text));
  m_installed->Show(!lines.empty());
  Layout();
}

// Unlike show_failure, this leaves the gauge in place, as the run itself reached its end.
void ProgrammingPage::show_unconfirmed(const std::string& warning) {
  m_heading->SetLabel(unconfirmed_heading);
  set_bold(m_heading);
  m_state_text->SetLabel(update_unconfirmed_text);
  set_bold(m_state_text);
  set_notice(warning);
}

void ProgrammingPage::show_log(const std::string& line) {
  m_log_line = line;
  m_log_text->SetLabel(to_wx(line));
  m_log_text->Wrap(FromDIP(notice_width));
  m_log_text->Show(!line.empty());
  m_open_log->Show(!line.empty());
  Layout();
}

void ProgrammingPage::show_failure(const std::string& message) {
  m_heading->SetLabel(failed_heading);
  set_bold(m_heading);
  m_state_text->SetLabel(update_failed_text);
  set_bold(m_state_text);
  m_gauge->Hide();
  set_notice(message);
}

// Only the notice changes; the state line and the gauge keep showing the step under way.
void ProgrammingPage::show_cancelling() { set_notice(cancelling_notice); }

std::string ProgrammingPage::heading() const { return m_heading->GetLabel().utf8_string(); }

std::string ProgrammingPage::file_line() const { return m_file_text->GetLabel().utf8_string(); }

std::string ProgrammingPage::notice() const { return m_notice_text; }

std::string ProgrammingPage::state_line() const { return m_state_text->GetLabel().utf8_string(); }


// Setting the full label first drops the breaks of the previous wrap; Layout then gives a notice
// of another height its room.
void ProgrammingPage::set_notice(const std::string& text) {
  m_notice_text = text;
  m_notice->SetLabel(to_wx(text));
  m_notice->Wrap(FromDIP(notice_width));
  Layout();
}
