#include "app/programming_page.hpp"

#include <wx/gauge.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "app/wx_text.hpp"

namespace {
constexpr const char* update_successful_text = "Update successful.";
constexpr const char* update_failed_text = "Update failed.";
constexpr int border = 10;
}  // namespace

ProgrammingPage::ProgrammingPage(wxWizard* wizard, const std::string& title) : wxWizardPageSimple(wizard) {
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(new wxStaticText(this, wxID_ANY, to_wx(title)), 0, wxEXPAND | wxALL, border);
  m_state_text = new wxStaticText(this, wxID_ANY, wxEmptyString);
  const wxFont label_font = m_state_text->GetFont();
  wxFontInfo mono = label_font.IsOk() && label_font.GetPointSize() > 0 ? wxFontInfo(label_font.GetPointSize())
                                                                        : wxFontInfo();
  m_state_text->SetFont(wxFont(mono.Family(wxFONTFAMILY_TELETYPE)));
  sizer->Add(m_state_text, 0, wxEXPAND | wxALL, border);
  m_gauge = new wxGauge(this, wxID_ANY, gauge_range, wxDefaultPosition, wxDefaultSize, wxGA_HORIZONTAL);
  sizer->Add(m_gauge, 0, wxEXPAND | wxALL, border);
  SetSizerAndFit(sizer);
}

void ProgrammingPage::start_run() { set_bold(m_state_text, false); }

void ProgrammingPage::show(const RunDisplay& display) {
  m_state_text->SetLabel(to_wx(display.state_line));
  m_gauge->SetValue(display.gauge);
  m_gauge->Show();
}

void ProgrammingPage::show_success() {
  m_state_text->SetLabel(update_successful_text);
  set_bold(m_state_text);
}

void ProgrammingPage::show_failure() {
  m_state_text->SetLabel(update_failed_text);
  set_bold(m_state_text);
  m_gauge->Hide();
}
