#include "app/app.hpp"

#include <iostream>
#include <stdexcept>

#include <wx/wizard.h>

#include "app/app_icons.hpp"
#include "app/wx_text.hpp"
#include "config/builtin_config.hpp"
#include "config/config_load.hpp"
#include "config/json_utils.hpp"

wxDEFINE_EVENT(EVT_START_UPDATE, wxCommandEvent);

App::App() = default;

App::~App() = default;

bool App::OnInit() {
  Bind(EVT_START_UPDATE, &App::on_run_update, this);
  try {
    nlohmann::json builtin = nlohmann::json::parse(builtin_config_text(), nullptr, true, true);
    // The window opens on the built-in document alone (resolved to depth 0, includes untouched);
    // its web documents are fetched behind the first page (config_loading.cpp).
    m_config.load(builtin, 0);
    create_wizard();
    wxWizardPage* first = build_startup_pages();
    m_wizard->CallAfter([this, builtin = std::move(builtin)] { start_loading(builtin); });
    m_wizard->RunWizard(first);
    // A load still running when the window closes is stopped.
    m_loading.reset();
    m_wizard->Destroy();
  } catch (const std::exception& error) {
    m_startup_error = error.what();
  }
  if (!m_startup_error.empty()) {
    std::cerr << m_startup_error;
    std::cerr.flush();
  }
  return false;
}

wxWizardPage* App::build_startup_pages() {
  const nlohmann::json& pages = m_config.document()["pages"];
  wxWizardPage* first = build_pages(pages);
  // Neither the page area nor the wizard can do without a first page; build_pages put every page
  // into the page area.
  if (first == nullptr) throw std::runtime_error(startup_text::no_pages);
  m_shown_pages = pages;
  return first;
}

void App::create_wizard() {
  const std::string title = json_utils::to<std::string>(m_config.document()["toolname"]);
  m_wizard = new wxWizard(nullptr, wxID_ANY, to_wx(title), wxNullBitmap,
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
