/*
 * Builds the page's controls once and then fills them from the device session whenever something
 * may have changed. The button handlers follow one pattern: ask or work, let the session take the
 * new state, then call refresh, which reads a fresh view and rewrites the texts, file rows, status
 * and Next button. Slow session calls run in the background with a progress title and a cancel
 * check, and their results are used after that work has returned. The controls hold no state of
 * the session's; only the file ticks live in the list itself.
 */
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

#include "app/background_work.hpp"
#include "app/log_box.hpp"
#include "app/device_search.hpp"
#include "app/page_heading.hpp"
#include "app/popup_list.hpp"
#include "app/user_messages.hpp"
#include "app/window_size.hpp"
#include "app/wx_text.hpp"
#include "config/json_utils.hpp"
#include "update/device_session.hpp"

namespace {

constexpr const char* device_model_label = "Device model:";
constexpr const char* current_version_label = "Current version:";
constexpr const char* new_version_label = "New version:";
constexpr const char* status_label = "Status:";
constexpr const char* override_model_label = "Override model...";
constexpr const char* override_progress_title = "Override model";
constexpr const char* override_reading_text = "Reading the models of the firmware catalogue...";
constexpr const char* override_connecting_text = "Connecting to the device as the chosen model...";
constexpr const char* choose_version_label = "Choose version...";
constexpr const char* details_pane_label = "Show update details";
// Filled with the number of rows; a single row has its own wording below.
constexpr const char* pane_collapsed_label = "Show update details ({} files)";
constexpr const char* pane_collapsed_label_one = "Show update details (1 file)";
constexpr const char* pane_expanded_label = "Hide update details";
constexpr const char* choose_version_text = "Choose the target version:";
constexpr const char* retry_label = "Try again";
constexpr const char* retry_progress_title = "Firmware list";
constexpr const char* retry_progress_text = "Loading the firmware list again...";
constexpr const char* override_title = "Override model";
constexpr const char* override_failed_text =
    "The device could not be taken as the chosen model. The page shows the device as it was before.\n\n"
    "Check the device's connections and try again, or choose another model.";
constexpr const char* override_explanation =
    "Treat the device as the chosen model and hardware revision: the firmware offered follows this "
    "choice instead of what the device reported.";
constexpr const char* update_column = "Update";
constexpr const char* text_columns[] = {"Component", "From", "To", "File"};

// The file list shows at least this many rows (more in a larger window), then scrolls: small enough
// for the page to fit a screen 600 pixels high with the list open.
constexpr int details_visible_rows = 4;
// The symbol side and both wrap widths go through FromDIP before use, so they follow the screen's
// scaling.
constexpr int status_symbol_side = 16;
constexpr int status_wrap_width = 420;
// Narrower while "Try again" stands beside the text.
constexpr int status_wrap_width_with_retry = 300;
constexpr int label_min_height = 30;
constexpr int new_version_min_width = 210;
constexpr int grid_border = 25;
// The grid row of the file list's pane.
constexpr int details_row = 4;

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

// Makes the controls with empty texts and reads nothing from the session, so refresh has to run
// before the page has anything to show. The session is kept by reference and must outlive the
// page. The controls are owned by their parent windows, which is why nothing here deletes them.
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

  // The pane does not fit the window to itself: that would throw away the size the user gave it.
  m_details_pane = new wxCollapsiblePane(this, wxID_ANY, details_pane_label, wxDefaultPosition, wxDefaultSize,
                                         wxCP_DEFAULT_STYLE | wxCP_NO_TLW_RESIZE);
  // Opening or closing the pane changes its heading and which grid row may grow. refresh sets
  // both, and it runs first so that the window is then grown to the new layout.
  m_details_pane->Bind(wxEVT_COLLAPSIBLEPANE_CHANGED, [this](wxCollapsiblePaneEvent&) {
    refresh();
    grow_window_to_fit(m_wizard);
  });
  wxWindow* pane = m_details_pane->GetPane();
  auto* pane_sizer = new wxBoxSizer(wxVERTICAL);
  pane->SetSizer(pane_sizer);
  m_details_list = new wxDataViewListCtrl(pane, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxDV_ROW_LINES);
  // A row is about one and a half lines of text (the tick box sets its height); the header one more.
  const int row_height = m_details_list->GetCharHeight() * 3 / 2 + FromDIP(6);
  // Room for the four rows and the header. With a character height of 16 at normal scaling a row
  // is 16 * 3 / 2 + 6 = 30, so the list is at least 5 * 30 + 4 = 154 high.
  m_details_list->SetMinSize(wxSize(-1, row_height * (details_visible_rows + 1) + FromDIP(4)));
  pane_sizer->Add(m_details_list, 1, wxEXPAND | wxALL, 0);
  // The tick column has to stay first: ticked_rows reads column 0, and refresh puts the tick at
  // the front of each row. It is the one column the user can change.
  m_details_list->AppendToggleColumn(update_column, wxDATAVIEW_CELL_ACTIVATABLE, wxCOL_WIDTH_DEFAULT, wxALIGN_LEFT,
                                     wxDATAVIEW_COL_RESIZABLE);
  for (const char* column : text_columns) {
    m_details_list->AppendTextColumn(column, wxDATAVIEW_CELL_INERT, wxCOL_WIDTH_DEFAULT, wxALIGN_LEFT,
                                     wxDATAVIEW_COL_RESIZABLE);
  }

  auto* sizer = new wxBoxSizer(wxVERTICAL);
  add_page_heading(this, sizer, title);
  auto* grid = new wxGridBagSizer(6, 10);
  // Returns the sizer item so that a caller can adjust it, as the new version's cell does to set a
  // minimum width.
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
  // An empty row 20 high that separates the versions from the file list.
  grid->Add(0, 20, wxGBPosition(3, 0), wxGBSpan(1, 1), wxEXPAND, 0);
  cell(m_details_pane, details_row, 0, 3);
  cell(new wxStaticText(this, wxID_ANY, status_label), 5, 0, 1, wxEXPAND | wxALIGN_BOTTOM);
  auto* status_row = new wxBoxSizer(wxHORIZONTAL);
  status_row->Add(m_status_icon, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, FromDIP(6));
  status_row->Add(m_status_text, 1, wxALIGN_CENTER_VERTICAL);
  status_row->Add(m_retry_button, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, FromDIP(10));
  // Spans columns 1 and 2, so the status text and its retry button may also use the width below
  // the buttons.
  grid->Add(status_row, wxGBPosition(5, 1), wxGBSpan(1, 2), wxEXPAND | wxALIGN_BOTTOM, 0);
  // Spare width goes to the column of values; the labels and buttons keep theirs.
  grid->AddGrowableCol(1, 0);
  // Kept because refresh switches the growing of the file list's row on and off.
  m_grid = grid;
  sizer->Add(grid, 1, wxEXPAND | wxALL, grid_border);
  SetSizerAndFit(sizer);
}

// Takes one view from the session and sets every changing control from it, so the texts, rows and
// buttons agree with each other. The order matters in places: the rows come before the pane's
// heading, which counts them, and the layout comes last.
void VersionsPage::refresh() {
  const VersionsView view = m_session.refresh_versions();
  m_current_version_text->SetLabel(to_wx(view.current_version));
  m_model_text->SetLabel(to_wx(view.model));
  m_details_list->DeleteAllItems();
  for (const FileRow& file : view.rows) {
    wxVector<wxVariant> row;
    // A row needs one value per column in the order the columns were added: the tick, then
    // component, from, to and file, five in all.
    row.push_back(wxVariant(true));
    for (const std::string* text : {&file.component, &file.from, &file.to, &file.file}) {
      row.push_back(wxVariant(to_wx(*text)));
    }
    m_details_list->AppendItem(row);
  }
  // The symbol goes to the icon and the words to the label. A text without a known symbol gives a
  // transparent icon and keeps all its words.
  const auto [symbol, words] = split_status_symbol(view.selection.status);
  m_status_symbol = symbol;
  m_status_words = words;
  m_status_icon->SetBitmap(status_symbol_bitmap(symbol, FromDIP(status_symbol_side)));
  m_status_text->SetLabel(to_wx(words));
  // Wrap puts line breaks into the label itself, so it has to follow SetLabel, and the unbroken
  // words are kept in m_status_words. The width is 300 while the retry button is shown and 420
  // otherwise.
  m_status_text->Wrap(FromDIP(view.catalogue_failed ? status_wrap_width_with_retry : status_wrap_width));
  m_retry_button->Show(view.catalogue_failed);
  m_new_version_text->SetLabel(to_wx(view.selection.new_version));
  enable_button(m_wizard, wxID_FORWARD, view.selection.can_continue);

  // Closed, the heading counts the files: three rows give "Show update details (3 files)". Open,
  // it offers to hide them.
  m_details_pane->SetLabel(m_details_pane->IsCollapsed()
                               ? to_wx(m_details_list->GetItemCount() == 1
                                           ? std::string(pane_collapsed_label_one)
                                           : fmt::format(fmt::runtime(pane_collapsed_label), m_details_list->GetItemCount()))
                               : wxString(pane_expanded_label));
  // The file list takes the room the window leaves while it is open; closed, the status follows
  // the pane's heading.
  if (m_details_pane->IsCollapsed() == m_grid->IsRowGrowable(details_row)) {
    if (m_details_pane->IsCollapsed()) {
      m_grid->RemoveGrowableRow(details_row);
    } else {
      m_grid->AddGrowableRow(details_row, 0);
    }
  }
  // The list sits in the pane's own sizer, so the pane is laid out as well as the page, whose
  // texts may have changed length.
  m_details_pane->GetPane()->Layout();
  Layout();
}

// Built from the stored symbol and words rather than from the label, so the line breaks added by
// wrapping do not appear in it.
std::string VersionsPage::shown_status() const {
  return join_status_symbol(m_status_symbol, m_status_words);
}

// Element i belongs to row i, and an empty list gives an empty vector. The ticks exist only in the
// control, and refresh sets them all again, so they have to be read before the next refresh.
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
  // The first version is preselected, which is possible only when there is one.
  if (!choices.empty()) dialog.SetSelection(0);
  // Cancel or no selection leaves the session's version alone; the refresh below runs either way.
  if (dialog.ShowModal() == wxID_OK && dialog.GetSelection() != wxNOT_FOUND) {
    m_session.select_version(choices[dialog.GetSelection()].utf8_string());
  }
  refresh();
}

void VersionsPage::on_override_model(wxCommandEvent&) {
  // The models' entries may be documents of their own: they are fetched off the window's thread,
  // and Cancel leaves everything as it was. An error of either step is said in a box and the page
  // stays as it was.
  try {
    PopupList::ItemTable items;
    // False means the user cancelled. Only the choices were being read, so the page can be left
    // without a refresh.
    if (!run_in_background(m_wizard, {override_progress_title, override_reading_text}, true,
                           [&](const KeepGoing& keep_going) { items = m_session.override_choices(keep_going); })) {
      return;
    }
    // The popup is given the model now in the device's data; a device without a "model" entry
    // passes a JSON null into the conversion.
    PopupList popup(m_wizard, items, json_utils::to<std::string>(m_session.device().value("model", nlohmann::json())),
                    {override_title, override_explanation});
    if (popup.ShowModal() != wxID_OK) return;
    const std::string selected = popup.selected_item();
    ConnectOutcome outcome;
    // The work fills outcome by reference, and it is read only after this call has returned true.
    if (!run_in_background(m_wizard, {override_progress_title, override_connecting_text}, true,
                           [&](const KeepGoing& keep_going) {
                             outcome = m_session.override_model(selected, items[selected], keep_going);
                           })) {
      // Unlike a cancel while the choices were read, this one comes after override_model was
      // handed to the background work, so the page is filled again from the session.
      refresh();
      return;
    }
    // A device that does not connect is an ordinary result here, not an exception, so it has to be
    // checked for separately.
    if (!outcome.connected()) show_connect_refusal(outcome);
  } catch (const std::exception& error) {
    report_error(override_failed_text, error.what(), tool_caption, m_wizard);
  }
  refresh();
}

void VersionsPage::on_retry_catalogue(wxCommandEvent&) {
  // Fetched off the window's thread, within the one deadline of a resolution; then the device is
  // searched for again as the first search would have with the whole list. Cancel stops the search
  // and leaves the page as it was.
  ConnectOutcome outcome;
  // Becomes true only when the work ran to its end; a cancel or an error leaves it false.
  bool finished = false;
  try {
    finished = run_in_background(m_wizard, {retry_progress_title, retry_progress_text}, true,
                                 [&](const KeepGoing& keep_going) {
                                   DeviceSession::SearchHooks hooks;
                                   // The search's progress text is ignored; the pulse only passes
                                   // on whether to keep going, which is how Cancel reaches the
                                   // search.
                                   hooks.pulse = [&keep_going](const std::string&) { return keep_going(); };
                                   outcome = m_session.retry_catalogue(hooks);
                                 });
  } catch (const SearchCancelled&) {
    finished = false;
  } catch (const std::exception& error) {
    const UserMessage message = search_error_message(error);
    report_error(message.text, message.details, tool_caption, m_wizard);
    finished = false;
  }
  // Without finished, an outcome that was never filled in would be judged as if it were the result
  // of a connection.
  if (finished && !outcome.connected()) show_connect_refusal(outcome);
  // Runs after success, refusal, error and cancel alike, so the status and the retry button match
  // the session's present state.
  refresh();
}
