/*
 * Runs the program inside the start-up hook: the wizard is made from the built-in document, shown
 * modally and destroyed there. Opening it arms a one-time step, set off by the first idle event or
 * an earlier continue_startup call, which makes the other pages and starts the load. An error
 * caught here or left by the load ends up in one string, printed once the wizard has closed.
 */
#include "app/app.hpp"

#include <iostream>
#include <stdexcept>

#include <fmt/format.h>
#include <wx/wizard.h>

#include "app/app_icons.hpp"
#include "app/log_box.hpp"
#include "app/wx_text.hpp"
#include "config/builtin_config.hpp"
#include "config/config_load.hpp"
#include "config/json_utils.hpp"

wxDEFINE_EVENT(EVT_START_UPDATE, wxCommandEvent);

App::App() { Bind(EVT_START_UPDATE, &App::on_run_update, this); }

App::~App() = default;

bool App::OnInit() {
  try {
    // The window opens on the built-in document alone (resolved to depth 0, includes untouched)
    // and its first page; the other pages and the web documents follow once it is up.
    m_config.load(nlohmann::json::parse(builtin_config_text(), nullptr, true, true), 0);
    create_wizard();
    m_wizard->RunWizard(open_wizard());
    // A load still running when the window closes is stopped.
    m_loading.reset();
    // The load goes first: finish_loading does nothing without one, so a call still queued cannot
    // reach the destroyed wizard.
    m_wizard->Destroy();
  } catch (const std::exception& error) {
    m_startup_error = error.what();
  }
  if (!m_startup_error.empty()) {
    std::cerr << m_startup_error;
    std::cerr.flush();
  }
  // False ends the program without a main loop; RunWizard has already run a modal loop of its own.
  return false;
}

bool App::OnExceptionInMainLoop() {
  std::string what = "an unknown error";
  try {
    // wxWidgets calls this hook from inside its catch block, so a bare throw raises the same
    // exception again and its text can be read.
    throw;
  } catch (const std::exception& error) {
    what = error.what();
  } catch (...) {
  }
  std::cerr << what << std::endl;
  show_error_box(fmt::format(fmt::runtime(startup_text::unexpected_error), what), log_box_text::error_caption,
                 wxICON_ERROR, m_wizard);
  return true;
}

wxWizardPage* App::open_wizard() {
  wxWizardPage* first = build_startup_pages();
  m_startup_pending = true;
  m_wizard->Bind(wxEVT_IDLE, &App::on_first_idle, this);
  return first;
}

void App::on_first_idle(wxIdleEvent& event) {
  event.Skip();
  continue_startup();
}

void App::continue_startup() {
  build_remaining_pages();
  if (!m_startup_pending) return;
  // Cleared before the load starts, so a later call does not start a second one.
  m_startup_pending = false;
  m_wizard->Unbind(wxEVT_IDLE, &App::on_first_idle, this);
  start_loading();
}

void App::create_wizard() {
  const std::string title = json_utils::to<std::string>(m_config.document()["toolname"]);
  m_wizard = new UpdaterWizard(nullptr, wxID_ANY, to_wx(title), wxNullBitmap,
                               wxDefaultPosition, wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER);
  m_wizard->Bind(wxEVT_WIZARD_PAGE_CHANGED, &App::on_page_changed, this);
  m_wizard->Bind(wxEVT_WIZARD_BEFORE_PAGE_CHANGED, &App::on_before_page_changed, this);
  m_wizard->Bind(wxEVT_WIZARD_CANCEL, &App::on_wizard_cancel, this);
  m_wizard->SetIcons(app_icons());
}

wxWizardPageSimple* App::find_page(const std::string& id) const {
  const auto found = m_pages.find(id);
  return found == m_pages.end() ? nullptr : found->second;
}
