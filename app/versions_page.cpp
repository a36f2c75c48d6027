#include "app/versions_page.hpp"

#include <fmt/format.h>
#include <wx/button.h>
#include <wx/choicdlg.h>
#include <wx/collpane.h>
#include <wx/dataview.h>
#include <wx/gbsizer.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/utils.h>

#include "app/device_search.hpp"
#include "app/page_heading.hpp"
#include "app/popup_list.hpp"
#include "app/wx_text.hpp"
#include "update/device_session.hpp"

namespace {

constexpr const char* device_model_label = "Device model:";
constexpr const char* current_version_label = "Current version:";
constexpr const char* new_version_label = "New version:";
constexpr const char* status_label = "Status:";
constexpr const char* override_model_label = "Override model...";
constexpr const char* choose_version_label = "Choose version...";
constexpr const char* details_pane_label = "Show update details";
constexpr const char* pane_collapsed_label = "Show update details ({} files)";
constexpr const char* pane_expanded_label = "Hide update details";
constexpr const char* choose_version_text = "Choose the target version:";
constexpr const char* retry_label = "Try again";
constexpr const char* override_title = "Override model";
constexpr const char* override_explanation =
    "Treat the device as the chosen model and hardware revision: the firmware offered follows this "
    "choice instead of what the device reported.";
constexpr const char* update_column = "Update";
constexpr const char* text_columns[] = {"Component", "From", "To", "File"};

// The file list shows this many rows without scrolling (a package has rarely more), then scrolls.
constexpr int details_visible_rows = 8;
constexpr int status_symbol_side = 16;
constexpr int status_wrap_width = 420;
// Narrower while "Try again" stands beside the text.
constexpr int status_wrap_width_with_retry = 300;
constexpr int label_min_height = 30;
constexpr int new_version_min_width = 210;
constexpr int grid_border = 35;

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

VersionsPage::VersionsPage(wxWizard* wizard, const std::string& title, DeviceSession& session)
    : wxWizardPageSimple(wizard), m_wizard(wizard), m_session(session) {
  m_model_text = bold_text(this);
  m_override_button = new wxButton(this, wxID_ANY, override_model_label);
  m_override_button->Bind(wxEVT_BUTTON, &VersionsPage::on_override_model, this);
  m_status_text = new wxStaticText(this, wxID_ANY, wxEmptyString);
  m_status_icon = new wxStaticBitmap(this, wxID_ANY, status_symbol_bitmap(StatusSymbol::none, FromDIP(status_symbol_side)));
  m_retry_button = new wxButton(this, wxID_ANY, retry_label);
  m_retry_button->Bind(wxEVT_BUTTON, &VersionsPage::on_retry_catalogue, this);
  m_retry_button->Hide();
  m_new_version_text = bold_text(this);
  m_current_version_text = bold_text(this);
  m_choose_button = new wxButton(this, wxID_ANY, choose_version_label);
  m_choose_button->Bind(wxEVT_BUTTON, &VersionsPage::on_choose_version, this);

  m_details_pane = new wxCollapsiblePane(this, wxID_ANY, details_pane_label, wxDefaultPosition, wxDefaultSize,
                                         wxCP_DEFAULT_STYLE);
  m_details_pane->Bind(wxEVT_COLLAPSIBLEPANE_CHANGED, [this](wxCollapsiblePaneEvent&) { refresh(); });
  wxWindow* pane = m_details_pane->GetPane();
  auto* pane_sizer = new wxBoxSizer(wxVERTICAL);
  pane->SetSizer(pane_sizer);
  m_details_list = new wxDataViewListCtrl(pane, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxDV_ROW_LINES);
  // A row is about one and a half lines of text (the tick box sets its height); the header one more.
  const int row_height = m_details_list->GetCharHeight() * 3 / 2 + FromDIP(6);
  m_details_list->SetMinSize(wxSize(-1, row_height * (details_visible_rows + 1) + FromDIP(4)));
  pane_sizer->Add(m_details_list, 1, wxEXPAND | wxALL, 0);
  m_details_list->AppendToggleColumn(update_column, wxDATAVIEW_CELL_ACTIVATABLE, wxCOL_WIDTH_DEFAULT, wxALIGN_LEFT,
                                     wxDATAVIEW_COL_RESIZABLE);
  for (const char* column : text_columns) {
    m_details_list->AppendTextColumn(column, wxDATAVIEW_CELL_INERT, wxCOL_WIDTH_DEFAULT, wxALIGN_LEFT,
                                     wxDATAVIEW_COL_RESIZABLE);
  }

  auto* sizer = new wxBoxSizer(wxVERTICAL);
  add_page_heading(this, sizer, title);
  auto* grid = new wxGridBagSizer(0, 10);
  const auto cell = [grid](wxWindow* window, int row, int column, int columns = 1, int flags = wxEXPAND) {
    return grid->Add(window, wxGBPosition(row, column), wxGBSpan(1, columns), flags, 0);
  };
  cell(row_label(this, device_model_label), 0, 0);
  cell(m_model_text, 0, 1);
  cell(m_override_button, 0, 2);
  cell(row_label(this, current_version_label), 1, 0);
  cell(m_current_version_text, 1, 1);
  cell(row_label(this, new_version_label), 2, 0);
  cell(m_new_version_text, 2, 1)->SetMinSize(wxSize(new_version_min_width, -1));
  cell(m_choose_button, 2, 2);
  grid->Add(0, 40, wxGBPosition(3, 0), wxGBSpan(1, 1), wxEXPAND, 0);
  cell(m_details_pane, 4, 0, 3);
  cell(new wxStaticText(this, wxID_ANY, status_label), 5, 0, 1, wxEXPAND | wxALIGN_BOTTOM);
  auto* status_row = new wxBoxSizer(wxHORIZONTAL);
  status_row->Add(m_status_icon, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, FromDIP(6));
  status_row->Add(m_status_text, 1, wxALIGN_CENTER_VERTICAL);
  status_row->Add(m_retry_button, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, FromDIP(10));
  grid->Add(status_row, wxGBPosition(5, 1), wxGBSpan(1, 2), wxEXPAND | wxALIGN_BOTTOM, 0);
  grid->AddGrowableCol(1, 0);
  grid->AddGrowableRow(4, 0);
  sizer->Add(grid, 1, wxEXPAND | wxALL, grid_border);
  SetSizerAndFit(sizer);
}

void VersionsPage::refresh() {
  const VersionsView view = m_session.refresh_versions();
  m_current_version_text->SetLabel(to_wx(view.current_version));
  m_model_text->SetLabel(to_wx(view.model));
  m_details_list->DeleteAllItems();
  for (const FileRow& file : view.rows) {
    wxVector<wxVariant> row;
    row.push_back(wxVariant(true));
    for (const std::string* text : {&file.component, &file.from, &file.to, &file.file}) {
      row.push_back(wxVariant(to_wx(*text)));
    }
    m_details_list->AppendItem(row);
  }
  const auto [symbol, words] = split_status_symbol(view.selection.status);
  m_status_symbol = symbol;
  m_status_words = words;
  m_status_icon->SetBitmap(status_symbol_bitmap(symbol, FromDIP(status_symbol_side)));
  m_status_text->SetLabel(to_wx(words));
  m_status_text->Wrap(FromDIP(view.catalogue_failed ? status_wrap_width_with_retry : status_wrap_width));
  m_retry_button->Show(view.catalogue_failed);
  m_new_version_text->SetLabel(to_wx(view.selection.new_version));
  enable_button(m_wizard, wxID_FORWARD, view.selection.can_continue);

  m_details_pane->SetLabel(m_details_pane->IsCollapsed()
                               ? to_wx(fmt::format(fmt::runtime(pane_collapsed_label), m_details_list->GetItemCount()))
                               : wxString(pane_expanded_label));
  m_details_pane->GetPane()->Layout();
  Layout();
}

std::string VersionsPage::shown_status() const {
  return join_status_symbol(m_status_symbol, m_status_words);
}

std::vector<bool> VersionsPage::ticked_rows() const {
  std::vector<bool> ticked;
  for (int row = 0; row < m_details_list->GetItemCount(); ++row) {
    ticked.push_back(m_details_list->GetToggleValue(static_cast<unsigned>(row), 0));
  }
  return ticked;
}

void VersionsPage::on_choose_version(wxCommandEvent&) {
  wxArrayString choices;
  for (const std::string& version : m_session.versions()) choices.Add(to_wx(version));
  wxSingleChoiceDialog dialog(m_wizard, choose_version_text, tool_caption, choices, nullptr, wxCHOICEDLG_STYLE);
  if (!choices.empty()) dialog.SetSelection(0);
  if (dialog.ShowModal() == wxID_OK && dialog.GetSelection() != wxNOT_FOUND) {
    m_session.select_version(choices[dialog.GetSelection()].utf8_string());
  }
  refresh();
}

void VersionsPage::on_override_model(wxCommandEvent&) {
  PopupList::ItemTable items;
  {
    wxBusyCursor busy;
    items = m_session.override_choices();
  }
  PopupList popup(m_wizard, items, m_session.device()["model"].get<std::string>(), {override_title, override_explanation});
  if (popup.ShowModal() != wxID_OK) return;
  const std::string selected = popup.selected_item();
  const ConnectOutcome outcome = m_session.override_model(selected, items[selected]);
  if (!outcome.connected()) show_connect_refusal(outcome);
  refresh();
}

void VersionsPage::on_retry_catalogue(wxCommandEvent&) {
  ConnectOutcome outcome;
  {
    wxBusyCursor busy;
    outcome = m_session.retry_catalogue();
  }
  if (!outcome.connected()) show_connect_refusal(outcome);
  refresh();
}
