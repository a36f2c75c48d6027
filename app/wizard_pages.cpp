// The wizard's pages, made from the page entries of the configuration.
#include <algorithm>
#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/collpane.h>
#include <wx/dataview.h>
#include <wx/gauge.h>
#include <wx/gbsizer.h>
#include <wx/html/htmlwin.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/utils.h>
#include <wx/wizard.h>

#include "app/app.hpp"
#include "app/wx_text.hpp"
#include "config/json_utils.hpp"
#include "config/page_list.hpp"
#include "config/url.hpp"

namespace {

constexpr const char* html_type = "html";
constexpr const char* versions_type = "versions";
constexpr const char* programming_type = "programming";

constexpr const char* device_model_label = "Device model:";
constexpr const char* current_version_label = "Current version:";
constexpr const char* new_version_label = "New version:";
constexpr const char* status_label = "Status:";
constexpr const char* override_model_label = "Override model...";
constexpr const char* choose_version_label = "Choose version...";
constexpr const char* details_pane_label = "Show update details";
constexpr const char* update_column = "Update";
constexpr const char* text_columns[] = {"Component", "From", "To", "File"};

constexpr int gauge_range = 1000;
const wxSize html_min_size(580, 350);
constexpr int details_min_height = 110;
constexpr int label_min_height = 30;
constexpr int new_version_min_width = 210;

std::string page_title(const nlohmann::json& entry) { return json_utils::to<std::string>(entry.at("title")); }

// The heading every page starts with: the title over a horizontal line.
void add_heading(wxWizardPageSimple* page, wxBoxSizer* sizer, const std::string& title) {
  sizer->Add(new wxStaticText(page, wxID_ANY, to_wx(title)), 0, wxEXPAND | wxTOP | wxBOTTOM, 10);
  sizer->Add(new wxStaticLine(page, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLI_HORIZONTAL), 0,
             wxEXPAND | wxLEFT | wxRIGHT, 5);
}

// The pieces of an html page's "text" (an array of strings, or one string), one line end between them.
std::string html_source(const nlohmann::json& text) {
  std::string source;
  bool first = true;
  for (const auto& piece : text) {
    if (!first) source += '\n';
    source += piece.get<std::string>();
    first = false;
  }
  return source;
}

wxStaticText* bold_text(wxWindow* parent) {
  auto* text = new wxStaticText(parent, wxID_ANY, wxEmptyString);
  set_bold(text);
  return text;
}

wxStaticText* row_label(wxWindow* parent, const char* label) {
  auto* text = new wxStaticText(parent, wxID_ANY, label);
  text->SetMinSize(wxSize(-1, label_min_height));
  return text;
}

}  // namespace

wxWizardPage* App::build_pages(const nlohmann::json& pages) {
  // The list is checked whole before any page is made or re-linked.
  const std::vector<std::string> ids = page_list_ids(pages);
  PageLinks links;
  for (const auto& [id, page] : m_pages) {
    const auto next = std::find_if(m_pages.begin(), m_pages.end(),
                                   [page = page](const auto& other) { return other.second == page->GetNext(); });
    if (next != m_pages.end()) links[id] = next->first;
  }
  link_page_list(links, ids);

  wxWizardPageSimple* first = nullptr;
  wxWizardPageSimple* prev = nullptr;
  auto id = ids.begin();
  for (const auto& entry : pages) {
    const std::string& page_id = *id++;
    wxWizardPageSimple* page = find_page(page_id);
    if (page == nullptr) {
      page = new wxWizardPageSimple(m_wizard);
      m_pages[page_id] = page;
      const auto& type = entry.at("type");
      if (type == html_type) {
        fill_html_page(page, entry);
      } else if (type == versions_type) {
        fill_versions_page(page, entry);
      } else if (type == programming_type) {
        fill_programming_page(page, entry);
      }
    }
    if (prev != nullptr) {
      prev->SetNext(page);
      page->SetPrev(prev);
    } else {
      first = page;
    }
    prev = page;
  }
  return first;
}

void App::fill_html_page(wxWizardPageSimple* page, const nlohmann::json& entry) {
  // Members are read before any widget is made: a bad entry leaves the page empty.
  const std::string title = page_title(entry);
  const std::string source = html_source(entry.at("text"));
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  add_heading(page, sizer, title);
  auto* html = new wxHtmlWindow(page, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                wxHW_SCROLLBAR_AUTO | wxHW_NO_SELECTION);
  html->SetMinSize(html_min_size);
  const wxFont gui_font = wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT);
  html->SetStandardFonts(gui_font.GetPointSize(), gui_font.GetFaceName(), wxEmptyString);
  html->SetPage(to_wx(source));
  // A link opens in the user's browser, never inside the wizard, and only when it leads to the web.
  html->Bind(wxEVT_HTML_LINK_CLICKED, [](wxHtmlLinkEvent& event) {
    const wxString href = event.GetLinkInfo().GetHref();
    if (url_is_web(href.utf8_string())) wxLaunchDefaultBrowser(href);
  });
  // Loading a page resets the window's colours to the HTML default, so the page colour comes after.
  html->SetBackgroundColour(page->GetBackgroundColour());
  html->SetBackgroundStyle(wxBG_STYLE_PAINT);
  sizer->Add(html, 0, wxEXPAND | wxALL, 25);
  page->SetSizerAndFit(sizer);
}

void App::fill_versions_page(wxWizardPageSimple* page, const nlohmann::json& entry) {
  const std::string title = page_title(entry);
  m_model_text = bold_text(page);
  m_override_button = new wxButton(page, wxID_ANY, override_model_label);
  m_override_button->Bind(wxEVT_BUTTON, &App::on_override_model, this);
  m_status_text = new wxStaticText(page, wxID_ANY, wxEmptyString);
  m_new_version_text = bold_text(page);
  m_current_version_text = bold_text(page);
  m_choose_button = new wxButton(page, wxID_ANY, choose_version_label);
  m_choose_button->Bind(wxEVT_BUTTON, &App::on_choose_version, this);

  m_details_pane = new wxCollapsiblePane(page, wxID_ANY, details_pane_label, wxDefaultPosition, wxDefaultSize,
                                         wxCP_DEFAULT_STYLE);
  m_details_pane->Bind(wxEVT_COLLAPSIBLEPANE_CHANGED, [this](wxCollapsiblePaneEvent&) { refresh_versions_page(); });
  wxWindow* pane = m_details_pane->GetPane();
  auto* pane_sizer = new wxBoxSizer(wxVERTICAL);
  pane->SetSizer(pane_sizer);
  m_details_list = new wxDataViewListCtrl(pane, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxDV_ROW_LINES);
  m_details_list->SetMinSize(wxSize(-1, details_min_height));
  pane_sizer->Add(m_details_list, 0, wxEXPAND | wxALL, 0);
  m_details_list->AppendToggleColumn(update_column, wxDATAVIEW_CELL_ACTIVATABLE, wxCOL_WIDTH_DEFAULT, wxALIGN_LEFT,
                                     wxDATAVIEW_COL_RESIZABLE);
  for (const char* column : text_columns) {
    m_details_list->AppendTextColumn(column, wxDATAVIEW_CELL_INERT, wxCOL_WIDTH_DEFAULT, wxALIGN_LEFT,
                                     wxDATAVIEW_COL_RESIZABLE);
  }

  auto* sizer = new wxBoxSizer(wxVERTICAL);
  add_heading(page, sizer, title);
  auto* grid = new wxGridBagSizer(0, 10);
  const auto cell = [grid](wxWindow* window, int row, int column, int columns = 1, int flags = wxEXPAND) {
    return grid->Add(window, wxGBPosition(row, column), wxGBSpan(1, columns), flags, 0);
  };
  cell(row_label(page, device_model_label), 0, 0);
  cell(m_model_text, 0, 1);
  cell(m_override_button, 0, 2);
  cell(row_label(page, current_version_label), 1, 0);
  cell(m_current_version_text, 1, 1);
  cell(row_label(page, new_version_label), 2, 0);
  cell(m_new_version_text, 2, 1)->SetMinSize(wxSize(new_version_min_width, -1));
  cell(m_choose_button, 2, 2);
  grid->Add(0, 40, wxGBPosition(3, 0), wxGBSpan(1, 1), wxEXPAND, 0);
  cell(m_details_pane, 4, 0, 3);
  cell(new wxStaticText(page, wxID_ANY, status_label), 5, 0, 1, wxEXPAND | wxALIGN_BOTTOM);
  cell(m_status_text, 5, 1, 3, wxEXPAND | wxALIGN_BOTTOM);
  grid->AddGrowableCol(1, 0);
  grid->AddGrowableRow(4, 0);
  sizer->Add(grid, 1, wxEXPAND | wxALL, 35);
  page->SetSizerAndFit(sizer);
}

void App::fill_programming_page(wxWizardPageSimple* page, const nlohmann::json& entry) {
  const std::string title = page_title(entry);
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(new wxStaticText(page, wxID_ANY, to_wx(title)), 0, wxEXPAND | wxALL, 10);
  m_state_text = new wxStaticText(page, wxID_ANY, wxEmptyString);
  const wxFont label_font = m_state_text->GetFont();
  wxFontInfo mono = label_font.IsOk() && label_font.GetPointSize() > 0 ? wxFontInfo(label_font.GetPointSize())
                                                                        : wxFontInfo();
  m_state_text->SetFont(wxFont(mono.Family(wxFONTFAMILY_TELETYPE)));
  sizer->Add(m_state_text, 0, wxEXPAND | wxALL, 10);
  m_gauge = new wxGauge(page, wxID_ANY, gauge_range, wxDefaultPosition, wxDefaultSize, wxGA_HORIZONTAL);
  sizer->Add(m_gauge, 0, wxEXPAND | wxALL, 10);
  page->SetSizerAndFit(sizer);
}
