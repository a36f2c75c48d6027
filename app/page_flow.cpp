// The wizard's page flow: the device search when the first page is left, the download when the
// versions page is left, and the start of the update run when the programming page is shown.
#include <iostream>
#include <stdexcept>

#include <wx/button.h>
#include <wx/msgdlg.h>
#include <wx/utils.h>
#include <wx/weakref.h>
#include <wx/wizard.h>

#include "app/app.hpp"
#include "app/log_box.hpp"
#include "app/user_messages.hpp"
#include "app/versions_page.hpp"
#include "app/wx_text.hpp"
#include "config/diagnostics.hpp"
#include "config/transfer.hpp"

namespace {

constexpr const char* greeting_id = "greeting";
constexpr const char* versions_id = "versions";
constexpr const char* programming_id = "programming";

constexpr const char* error_caption = "Error";
constexpr const char* no_file_text = "You need to select at least one file";
constexpr const char* no_file_caption = "Component selection";

}  // namespace

void App::on_before_page_changed(wxWizardEvent& event) {
  enable_button(m_wizard, wxID_FORWARD, true);
  continue_startup();
  wxWizardPage* page = event.GetPage();
  if (page == nullptr) return;
  if (!event.GetDirection()) {
    // Back from the first page would end the wizard as if it had been finished.
    if (page->GetPrev() == nullptr) event.Veto();
    return;
  }
  if (m_loading) {
    // Nothing is searched or offered before the web documents are in; a page list of theirs
    // starts the wizard again on its own first page.
    if (!wait_for_loading() || !m_startup_error.empty() || m_wizard->GetCurrentPage() != page) {
      event.Veto();
      return;
    }
  }
  if (page == find_page(greeting_id)) {
    leave_greeting_page(event);
    wxYieldIfNeeded();
  } else if (page == find_page(versions_id)) {
    leave_versions_page(event);
  }
}

void App::leave_greeting_page(wxWizardEvent& event) {
  bool found = false;
  try {
    found = search_device();
  } catch (const std::exception& error) {
    report_page_error(event, search_error_message(error));
    return;
  }
  if (!found) {
    give_focus_back();
    event.Veto();
    return;
  }
  diagnostics::write_json(m_session.device());
  try {
    build_pages(m_session.page_list());
  } catch (const std::runtime_error& error) {
    // A device's page list that the wizard cannot walk (a repeated id, a loop) is refused whole.
    report_page_error(event, {error.what(), {}});
    return;
  }
  m_session.accept_detected();
  if (VersionsPage* page = versions_page()) page->refresh();
}

void App::leave_versions_page(wxWizardEvent& event) {
  std::uint64_t file_count = 0;
  try {
    file_count = download_selected_files();
  } catch (const TransferCancelled&) {
    // The user's own choice: no error box, the page stays.
    std::cout << cancel_text::download << std::endl;
    give_focus_back();
    event.Veto();
    return;
  } catch (const std::exception& error) {
    report_page_error(event, download_error_message(error));
    return;
  }
  if (file_count == 0) {
    wxMessageBox(no_file_text, no_file_caption, wxOK | wxICON_INFORMATION);
    event.Veto();
  }
}

void App::make_next_default(wxWizardPage* page) {
  auto* next = dynamic_cast<wxButton*>(m_wizard->FindWindow(wxID_FORWARD));
  if (next == nullptr || page == nullptr) return;
  // Return presses the default button unless a button has the focus; Tab leaves the page's own
  // controls for Next.
  next->SetDefault();
  next->MoveAfterInTabOrder(page);
  // The wizard gives the new page the focus after telling of the change; Next takes it after that.
  give_focus_back();
}

void App::give_focus_back() {
  // After the event in hand (and the toolkit's own focus moves when a dialog closes): Next when it
  // can be pressed, else Cancel, so that Return and Escape always reach the wizard.
  m_wizard->CallAfter([wizard = wxWeakRef<wxWindow>(m_wizard)] {
    if (!wizard) return;
    for (const int id : {wxID_FORWARD, wxID_CANCEL}) {
      wxWindow* button = wizard->FindWindow(id);
      if (button != nullptr && button->IsEnabled() && button->IsShownOnScreen()) {
        button->SetFocus();
        return;
      }
    }
  });
}

void App::report_page_error(wxWizardEvent& event, const UserMessage& message) {
  // The log gets the plain words and the technical text.
  report_error(message.text, message.details, error_caption, m_wizard);
  give_focus_back();
  event.Veto();
}

void App::on_page_changed(wxWizardEvent& event) {
  make_next_default(event.GetPage());
  if (event.GetPage() != nullptr) enable_button(m_wizard, wxID_BACKWARD, event.GetPage()->GetPrev() != nullptr);
  if (!event.GetDirection()) return;
  wxWizardPage* page = event.GetPage();
  if (page == nullptr || page == find_page(versions_id)) return;
  if (page == find_page(programming_id)) {
    enable_button(m_wizard, wxID_FORWARD, false);
    enable_button(m_wizard, wxID_BACKWARD, false);
    QueueEvent(new wxCommandEvent(EVT_START_UPDATE, 0));
  }
}
