// The start-up's web documents: loaded on a worker behind the first page, taken on the window's
// thread, and waited for (under a progress dialog) when Next is pressed before they are in.
#include <chrono>
#include <iostream>
#include <thread>
#include <utility>
#include <vector>

#include <wx/sizer.h>
#include <wx/wizard.h>

#include "app/app.hpp"
#include "app/background_work.hpp"
#include "app/log_box.hpp"
#include "app/wx_text.hpp"
#include "config/config_load.hpp"
#include "config/diagnostics.hpp"
#include "config/json_utils.hpp"

namespace {

// Include depth resolved at start-up: the web document and its own includes.
constexpr int startup_include_depth = 2;
// How often the wait for the load looks whether it has ended or the user cancelled.
constexpr auto load_poll = std::chrono::milliseconds(20);

}  // namespace

void App::start_loading() {
  // The worker only queues a call: everything else happens on the window's thread.
  m_loading = std::make_unique<ConfigLoad>(m_config.document(), startup_include_depth,
                                           [this] { CallAfter(&App::finish_loading); });
}

void App::finish_loading() {
  // While Next waits, the waiting worker holds the load: it is taken when the wait has ended.
  if (!m_loading || !m_loading->finished() || m_waiting_for_load) return;
  const std::unique_ptr<ConfigLoad> loading = std::move(m_loading);
  try {
    m_config = loading->take();
  } catch (const std::exception& error) {
    end_with_startup_error(error.what());
    return;
  }
  diagnostics::write_json(m_config.document());
  try {
    const std::string title = json_utils::to<std::string>(m_config.document()["toolname"]);
    if (to_wx(title) != m_wizard->GetTitle()) m_wizard->SetTitle(to_wx(title));
    if (m_config.document()["pages"] != m_shown_pages) replace_pages();
  } catch (const std::exception& error) {
    end_with_startup_error(error.what());
  }
}

bool App::wait_for_loading() {
  if (!m_loading) return true;
  m_waiting_for_load = true;
  const ConfigLoad* loading = m_loading.get();
  bool waited = false;
  try {
    waited = run_in_background(m_wizard, {startup_text::loading_title, startup_text::loading_text}, true,
                               [loading](const KeepGoing& keep_going) {
                                 while (!loading->finished() && keep_going()) std::this_thread::sleep_for(load_poll);
                               });
  } catch (...) {
    m_waiting_for_load = false;
    throw;
  }
  m_waiting_for_load = false;
  if (!waited) {
    // Cancel: the load under way is stopped and a new one starts behind the first page, which stays.
    std::cout << cancel_text::loading << std::endl;
    m_loading.reset();
    start_loading();
    return false;
  }
  finish_loading();
  return true;
}

void App::replace_pages() {
  std::vector<wxWizardPageSimple*> old;
  for (const auto& [id, page] : m_pages) old.push_back(page);
  m_pages.clear();
  wxWizardPage* first = build_startup_pages();
  build_remaining_pages();
  m_wizard->ShowPage(first);
  // Destroyed once the event being handled (it may name the old page) has been left.
  m_wizard->CallAfter([this, old = std::move(old)] {
    for (wxWizardPageSimple* page : old) {
      m_wizard->GetPageAreaSizer()->Detach(page);
      page->Destroy();
    }
  });
}

void App::end_with_startup_error(const std::string& error) {
  m_startup_error = error;
  // A user who started the program from the desktop's menu never sees standard error.
  // The reason (a library's text, as often as not) is behind the box's Details.
  show_error_box(startup_text::cannot_go_on, log_box_text::error_caption, wxICON_ERROR, m_wizard, error);
  if (m_wizard->IsModal()) m_wizard->EndModal(wxID_CANCEL);
}
