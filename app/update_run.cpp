// The update run on the programming page.
#include <iostream>
#include <stdexcept>

#include <wx/gauge.h>
#include <wx/msgdlg.h>
#include <wx/stattext.h>
#include <wx/utils.h>
#include <wx/wizard.h>

#include "app/app.hpp"
#include "app/wx_text.hpp"

namespace {

constexpr const char* update_failed_text = "Update failed.";
constexpr const char* error_caption = "Error";
constexpr const char* run_unavailable_text = "Programming devices is not available yet";

}  // namespace

void App::on_run_update(wxCommandEvent&) {
  try {
    run_selected_files();
  } catch (const std::exception& error) {
    show_update_failure(error);
  }
}

void App::run_selected_files() { throw std::runtime_error(run_unavailable_text); }

void App::show_update_failure(const std::exception& error) {
  if (m_state_text != nullptr) {
    m_state_text->SetLabel(update_failed_text);
    set_bold(m_state_text);
  }
  if (m_gauge != nullptr) m_gauge->Hide();
  if (wxWindow* next = m_wizard->FindWindow(wxID_FORWARD)) next->Enable();
  if (wxWindow* back = m_wizard->FindWindow(wxID_BACKWARD)) back->Enable();
  m_wizard->Refresh();
  m_wizard->Update();
  wxYieldIfNeeded();
  std::cerr << "exception: " << std::endl;
  wxMessageBox(to_wx(error.what()), error_caption, wxOK | wxICON_ERROR, m_wizard);
}
