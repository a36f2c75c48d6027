#include "app/programming_page.hpp"

#include <fmt/format.h>
#include <wx/gauge.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "app/wx_text.hpp"

namespace {
constexpr const char* update_successful_text = "Update successful.";
constexpr const char* update_failed_text = "Update failed.";
constexpr const char* failed_heading = "The update failed";
constexpr const char* failure_notice = "{}\n\n{}";
constexpr const char* cancelling_notice =
    "Stopping the update: waiting for the device to finish its current step. "
    "The window closes as soon as it has.";
constexpr int border = 10;
// The window name of the state line, by which tests find it.
constexpr const char* state_line_name = "stateLine";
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
  wxFontInfo mono = label_font.IsOk() && label_font.GetPointSize() > 0 ? wxFontInfo(label_font.GetPointSize())
                                                                        : wxFontInfo();
  m_state_text->SetFont(wxFont(mono.Family(wxFONTFAMILY_TELETYPE)));
  sizer->Add(m_state_text, 0, wxEXPAND | wxALL, border);
  m_gauge = new wxGauge(this, wxID_ANY, gauge_range, wxDefaultPosition, wxDefaultSize, wxGA_HORIZONTAL);
  sizer->Add(m_gauge, 0, wxEXPAND | wxALL, border);
  m_notice = new wxStaticText(this, wxID_ANY, wxEmptyString);
  sizer->Add(m_notice, 1, wxEXPAND | wxALL, border);
  SetSizerAndFit(sizer);
}

void ProgrammingPage::start_run() {
  m_heading->SetLabel(to_wx(m_title));
  set_bold(m_heading, false);
  set_bold(m_state_text, false);
  set_notice({});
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

void ProgrammingPage::show_failure(const std::string& error, const std::string& advice) {
  m_heading->SetLabel(failed_heading);
  set_bold(m_heading);
  m_state_text->SetLabel(update_failed_text);
  set_bold(m_state_text);
  m_gauge->Hide();
  set_notice(advice.empty() ? error : fmt::format(fmt::runtime(failure_notice), error, advice));
}

void ProgrammingPage::show_cancelling() { set_notice(cancelling_notice); }

std::string ProgrammingPage::heading() const { return m_heading->GetLabel().utf8_string(); }

std::string ProgrammingPage::file_line() const { return m_file_text->GetLabel().utf8_string(); }

std::string ProgrammingPage::notice() const { return m_notice_text; }

void ProgrammingPage::set_notice(const std::string& text) {
  m_notice_text = text;
  m_notice->SetLabel(to_wx(text));
  m_notice->Wrap(FromDIP(notice_width));
  Layout();
}
