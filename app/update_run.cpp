// The update run on the programming page: the session's device goes through the update layer's run
// while the page shows its state line and gauge; the outcome is shown when it ends.
#include <chrono>
#include <iostream>
#include <string>

#include <wx/msgdlg.h>
#include <wx/utils.h>
#include <wx/wizard.h>

#include "app/app.hpp"
#include "app/log_box.hpp"
#include "app/programming_page.hpp"
#include "app/user_messages.hpp"
#include "app/wx_text.hpp"
#include "update/run_history.hpp"
#include "update/update_run.hpp"

namespace {

constexpr const char* cancelled_text = "Cancelled.";
constexpr const char* flasher_caption = "Flasher";
constexpr const char* error_caption = "Error";
constexpr const char* error_prefix = "Update failed: ";
// What to do after a failure: on the device (it may have stopped answering), unless the
// catalogue gives the model's own advice, and otherwise.
constexpr const char* device_failure_advice =
    "If the device no longer answers, switch it off and on again, then go back to the first page "
    "and search for it again.";
constexpr const char* failure_advice = "Go back to try again, or press Finish to close the updater.";
constexpr const char* confirm_cancel_text =
    "The device is being updated. Stop the update and close the updater?\n\n"
    "A device whose programming was stopped may not start until it is updated again.";
constexpr const char* confirm_cancel_caption = "Cancel update";

// While a flasher is silent the page still handles its events this often.
constexpr auto idle_refresh = std::chrono::milliseconds(100);

// Draws the wizard now and lets the framework handle what is waiting.
void repaint(wxWindow* wizard) {
  wizard->Refresh();
  wizard->Update();
  wxYieldIfNeeded();
}

}  // namespace

void App::on_run_update(wxCommandEvent&) {
  // A page list without a versions page has not fetched the files yet.
  if (versions_page() == nullptr) {
    try {
      download_selected_files();
    } catch (const std::exception& error) {
      show_update_failure(error.what(), failure_advice);
      return;
    }
  }
  m_run_active = true;
  m_cancel_requested_by_user = false;
  m_cancel = std::make_unique<CancelToken>();
  ProgrammingPage* page = programming_page();
  if (page != nullptr) page->start_run();
  UpdateRunHooks hooks;
  hooks.show = [page](const RunDisplay& display) {
    if (page != nullptr) page->show(display);
  };
  hooks.idle = [this] { repaint(m_wizard); };
  hooks.idle_interval = idle_refresh;
  HistoryRecorder recorder(default_history_file());
  RunHistory history(recorder, m_session.device());
  history.attach(hooks);
  const UpdateOutcome outcome = run_update(m_session.device(), m_session.variables(), *m_cancel, hooks);
  m_run_active = false;

  if (outcome.result == UpdateOutcome::Result::failed) {
    std::string advice = failure_advice;
    if (outcome.failed_on_device) {
      advice = m_session.recovery_hint();
      if (advice.empty()) advice = device_failure_advice;
    }
    show_update_failure(outcome.error, advice);
    close_if_cancelled_by_user();
    return;
  }
  if (close_if_cancelled_by_user()) return;
  enable_button(m_wizard, wxID_BACKWARD);
  enable_button(m_wizard, wxID_FORWARD);
  if (page != nullptr) page->show_log(log_file_line());
  if (outcome.result == UpdateOutcome::Result::succeeded) {
    confirm_installed_versions(history);
  } else {
    wxMessageBox(cancelled_text, flasher_caption, wxOK | wxICON_WARNING, m_wizard);
  }
  repaint(m_wizard);
}

void App::on_wizard_cancel(wxWizardEvent& event) {
  if (!m_run_active) {
    std::cout << cancel_text::wizard << std::endl;
    event.Skip();
    return;
  }
  event.Veto();
  if (m_cancel_requested_by_user) return;
  std::cout << cancel_text::run_asked << std::endl;
  const int answer = wxMessageBox(confirm_cancel_text, confirm_cancel_caption, wxYES_NO | wxNO_DEFAULT | wxICON_WARNING,
                                  m_wizard);
  if (answer != wxYES || !m_run_active) {
    std::cout << cancel_text::run_declined << std::endl;
    return;
  }
  std::cout << cancel_text::run_confirmed << std::endl;
  m_cancel_requested_by_user = true;
  m_cancel->request();
  if (ProgrammingPage* page = programming_page()) page->show_cancelling();
  repaint(m_wizard);
}

bool App::close_if_cancelled_by_user() {
  if (!m_cancel_requested_by_user) return false;
  m_cancel_requested_by_user = false;
  if (m_wizard->IsModal()) {
    m_wizard->EndModal(wxID_CANCEL);
  } else {
    m_wizard->SetReturnCode(wxID_CANCEL);
    m_wizard->Hide();
  }
  return true;
}

void App::show_update_failure(const std::string& error, const std::string& advice) {
  ProgrammingPage* page = programming_page();
  const UserMessage message = update_failed_message(error, page != nullptr ? page->file_line() : std::string(), advice);
  if (page != nullptr) {
    page->show_failure(message.text);
    page->show_log(log_file_line());
  }
  enable_button(m_wizard, wxID_FORWARD);
  enable_button(m_wizard, wxID_BACKWARD);
  repaint(m_wizard);
  std::cerr << error_prefix << error << std::endl;
  show_error_box(message.text, error_caption, wxICON_ERROR, m_wizard, message.details);
  give_focus_back();
}
