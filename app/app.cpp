#include "app/app.hpp"

#include <iostream>
#include <memory>
#include <stdexcept>

#include <wx/wizard.h>

#include "app/app_icons.hpp"
#include "app/wx_text.hpp"
#include "config/builtin_config.hpp"
#include "config/diagnostics.hpp"
#include "config/json_utils.hpp"

wxDEFINE_EVENT(EVT_START_UPDATE, wxCommandEvent);

namespace {

// Include depth resolved before the first window is shown: the web document and its own includes.
constexpr int startup_include_depth = 2;

constexpr const char* no_pages_text = "The configuration lists no wizard pages";

}  // namespace

App::App() = default;

App::~App() = default;

bool App::OnInit() {
  Bind(EVT_START_UPDATE, &App::on_run_update, this);
  // The merged document is printed once the window is up (a large catalogue's dump would hold it
  // back), and before any error of the start-up.
  struct PrintState {
    bool loaded = false;
    bool printed = false;
  };
  const auto state = std::make_shared<PrintState>();
  const auto print_document = [this, state] {
    if (!state->loaded || state->printed) return;
    state->printed = true;
    diagnostics::write_json(m_config.document());
  };
  try {
    const auto builtin = nlohmann::json::parse(builtin_config_text(), nullptr, true, true);
    m_config.load(builtin, startup_include_depth);
    state->loaded = true;
    create_wizard();
    wxWizardPage* first = build_pages(m_config.document()["pages"]);
    // Neither the page area nor the wizard can do without a first page; build_pages put every
    // page into the page area.
    if (first == nullptr) throw std::runtime_error(no_pages_text);
    m_wizard->CallAfter(print_document);
    m_wizard->RunWizard(first);
    print_document();
    m_wizard->Destroy();
  } catch (const std::exception& error) {
    print_document();
    std::cerr << error.what();
    std::cerr.flush();
  }
  return false;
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
