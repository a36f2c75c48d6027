/*
 * Puts a button on a wizard page that opens the stored history as a modal table. Each opening
 * reads the store afresh, before any window is made, so a read error shows a box instead of a
 * half-filled dialog. The rows keep the store's order, and failed ones stand out by a cross and
 * red text.
 */
#include "app/history_dialog.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/imaglist.h>
#include <wx/listctrl.h>
#include <wx/sizer.h>
#include <wx/wizard.h>

#include "app/log_box.hpp"
#include "app/status_symbol.hpp"
#include "app/wx_text.hpp"
#include "history/history_store.hpp"
#include "history/history_text.hpp"

namespace {

constexpr int border = 10;
constexpr const char* list_name = "history-list";
const wxSize dialog_size(900, 400);
constexpr int mark_side = 16;
constexpr int no_image = 0;
constexpr int failed_image = 1;

// No known path or no file yet gives an empty list, so the dialog opens without rows. The
// error_code overload keeps a failing existence check from throwing; it then counts as no file.
// Errors from the store itself go on to the caller.
std::vector<HistoryEntry> read_history() {
  const auto file = default_history_file();
  std::error_code ignored;
  if (!file || !std::filesystem::exists(*file, ignored)) return {};
  return HistoryStore(*file).newest();
}

}  // namespace

void add_history_button(wxWizardPageSimple* page) {
  auto* button = new wxButton(page, wxID_ANY, history_dialog_text::button);
  // The button is a child of the page, so the captured pointer stays good for as long as the
  // button can be pressed.
  button->Bind(wxEVT_BUTTON, [page](wxCommandEvent&) { show_history_dialog(page); });
  if (wxSizer* sizer = page->GetSizer()) {
    sizer->Add(button, 0, wxALIGN_RIGHT | wxALL, border);
    // The page's least size grows by the button, or the wizard would leave it no room.
    sizer->SetSizeHints(page);
    page->Layout();
  }
}

void show_history_dialog(wxWindow* parent) {
  std::vector<HistoryEntry> rows;
  try {
    rows = read_history();
  } catch (const std::exception& error) {
    show_error_box(fmt::format(fmt::runtime(history_dialog_text::unreadable), error.what()), log_box_text::error_caption, wxICON_ERROR,
                   parent);
    return;
  }
  wxDialog dialog(parent, wxID_ANY, history_dialog_text::title, wxDefaultPosition, dialog_size,
                  wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER);
  auto* list = new wxListCtrl(&dialog, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLC_REPORT | wxLC_SINGLE_SEL,
                              wxDefaultValidator, list_name);
  for (std::size_t c = 0; c < history_headings.size(); ++c) {
    list->AppendColumn(history_headings[c]);
  }
  // Image 0: nothing, image 1: the cross; every row has one, so that the times stay aligned.
  const int side = dialog.FromDIP(mark_side);
  auto* marks = new wxImageList(side, side, true, 2);
  marks->Add(status_symbol_bitmap(StatusSymbol::none, side));
  marks->Add(status_symbol_bitmap(StatusSymbol::cross, side));
  // Assign, unlike SetImageList, hands the images to the list control, which deletes them.
  list->AssignImageList(marks, wxIMAGE_LIST_SMALL);
  for (const HistoryEntry& row : rows) {
    const auto cells = history_cells(row);
    const bool marked = history_row_failed(row);
    // Inserting at the current count appends. A failed row gets image 1, any other image 0,
    // matching the order of the two Add calls above.
    const long item = list->InsertItem(list->GetItemCount(), to_wx(cells[0]), marked ? failed_image : no_image);
    // Starts at column 1 because InsertItem has already filled column 0.
    for (std::size_t c = 1; c < cells.size(); ++c) list->SetItem(item, static_cast<int>(c), to_wx(cells[c]));
    if (marked) list->SetItemTextColour(item, *wxRED);
  }
  for (std::size_t c = 0; c < history_headings.size(); ++c) list->SetColumnWidth(static_cast<int>(c), wxLIST_AUTOSIZE_USEHEADER);
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  // Proportion 1 gives the list all the extra height when the dialog is resized; the button row
  // keeps its own.
  sizer->Add(list, 1, wxEXPAND | wxALL, border);
  sizer->Add(dialog.CreateStdDialogButtonSizer(wxCLOSE), 0, wxEXPAND | wxALL, border);
  dialog.SetSizer(sizer);
  dialog.SetEscapeId(wxID_CLOSE);
  dialog.ShowModal();
}
