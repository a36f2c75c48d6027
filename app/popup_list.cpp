/*
 * Runs a modal dialog over a table owned by the caller: the list box picks an item, and the grid
 * beside it shows that item's fields as editable text. The constructor fills the list and selects
 * a row, then show_item_fields builds the first field rows; a later selection rebuilds them. The
 * field controls are the way back to the table, since on_ok reads them by field name and writes
 * into the item selected at that moment.
 */
#include "app/popup_list.hpp"

#include <wx/button.h>
#include <wx/listbox.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "app/wx_text.hpp"

namespace {

constexpr const char* explanation_name = "explanation";
constexpr int explanation_width = 360;
constexpr const char* empty_field_text = "Please fill in all fields";
constexpr const char* empty_field_caption = "Message";
const wxSize initial_size(300, 300);
constexpr int grid_gap = 5;
constexpr int button_border = 10;

}  // namespace

// The table is held by reference, so it must outlive the dialog.
PopupList::PopupList(wxWindow* parent, ItemTable& items, const std::string& preselected,
                     const PopupListTexts& texts)
    : wxDialog(parent, wxID_ANY, to_wx(texts.title), wxDefaultPosition, initial_size, wxDEFAULT_DIALOG_STYLE, "dialog"),
      m_items(items) {
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  if (!texts.explanation.empty()) {
    auto* explanation = new wxStaticText(this, wxID_ANY, to_wx(texts.explanation), wxDefaultPosition, wxDefaultSize, 0,
                                         explanation_name);
    explanation->Wrap(FromDIP(explanation_width));
    sizer->Add(explanation, 0, wxEXPAND | wxALL, button_border);
  }
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  m_list_box = new wxListBox(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, nullptr, 0,
                             wxDefaultValidator, "listBox");
  m_field_grid = new wxFlexGridSizer(2, grid_gap, grid_gap);
  row->Add(m_list_box, 1, wxEXPAND);
  row->Add(m_field_grid, 1, wxEXPAND);
  sizer->Add(row, 0, 0);

  auto* buttons = new wxStdDialogButtonSizer();
  buttons->AddButton(new wxButton(this, wxID_OK));
  buttons->AddButton(new wxButton(this, wxID_CANCEL));
  buttons->Realize();
  sizer->Add(buttons, 0, wxEXPAND | wxALL, button_border);

  // The list box is unsorted, so row numbers follow the map's order: with items a, b and c,
  // preselecting b gives 1, and an unknown name leaves 0.
  int selection = 0;
  for (const auto& [name, fields] : m_items) {
    const int index = m_list_box->Append(to_wx(name));
    if (name == preselected) selection = index;
  }
  if (!m_items.empty()) m_list_box->SetSelection(selection);
  // SetSelection sends no event, so the first rows are built by this call.
  show_item_fields();

  SetSizerAndFit(sizer);
  Centre(wxBOTH);
  m_list_box->Bind(wxEVT_LISTBOX, [this](wxCommandEvent&) { show_item_fields(); });
  Bind(wxEVT_BUTTON, &PopupList::on_ok, this, wxID_OK);
}

PopupList::~PopupList() = default;

std::string PopupList::selected_item() const {
  if (m_list_box->GetSelection() == wxNOT_FOUND) return {};
  return m_list_box->GetStringSelection().utf8_string();
}

void PopupList::show_item_fields() {
  // Clear(true) destroys the old controls, so the pointers to them must go too.
  m_field_grid->Clear(true);
  m_field_controls.clear();
  for (const auto& [name, value] : m_items[selected_item()]) {
    m_field_grid->Add(new wxStaticText(this, wxID_ANY, to_wx(name), wxDefaultPosition, wxDefaultSize, 0, "staticText"),
                      0, wxALIGN_CENTER_VERTICAL);
    auto* text = new wxTextCtrl(this, wxID_ANY, to_wx(value), wxDefaultPosition, wxDefaultSize, 0,
                                wxDefaultValidator, "text");
    m_field_grid->Add(text, 1, wxEXPAND);
    m_field_controls[name] = text;
  }
  m_field_grid->Layout();
  // During construction the sizer is not set yet; SetSizerAndFit does the sizing then.
  if (GetSizer() != nullptr) {
    Layout();
    Fit();
  }
}

// Handling OK without Skip() keeps wxDialog from closing by itself, so OK ends the dialog only
// through EndModal below.
void PopupList::on_ok(wxCommandEvent&) {
  Fields& fields = m_items[selected_item()];
  for (const auto& [name, control] : m_field_controls) {
    std::string& value = fields[name];
    value = control->GetValue().utf8_string();
    if (value.empty()) {
      wxMessageBox(empty_field_text, empty_field_caption, wxOK | wxCENTRE, nullptr);
      return;
    }
  }
  EndModal(wxID_OK);
}
