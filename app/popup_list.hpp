#pragma once
// A modal dialog that picks one item of a table and edits the text fields of that item. The texts
// typed into the fields are written back into the caller's table when the user presses OK.
#include <map>
#include <string>

#include <wx/dialog.h>

class wxCommandEvent;
class wxFlexGridSizer;
class wxListBox;
class wxTextCtrl;

// The dialog's title and the line above the list that says what choosing does ("" for none).
struct PopupListTexts {
  std::string title = "Select an Item";
  std::string explanation;
};

class PopupList : public wxDialog {
 public:
  // Item name -> (field name -> field value); both shown in ascending order of their names.
  using Fields = std::map<std::string, std::string>;
  using ItemTable = std::map<std::string, Fields>;

  // Selects the preselected item, or the first one when the table has no item of that name.
  PopupList(wxWindow* parent, ItemTable& items, const std::string& preselected, const PopupListTexts& texts = {});
  ~PopupList() override;

  // The selected item's name, or "" when nothing is selected.
  std::string selected_item() const;
  // Replaces the field rows by those of the selected item, with their values from the table.
  void show_item_fields();
  // Stores the field texts into the table; refuses (and keeps the dialog open) while one is empty.
  void on_ok(wxCommandEvent& event);

 private:
  ItemTable& m_items;
  wxListBox* m_list_box = nullptr;
  wxFlexGridSizer* m_field_grid = nullptr;
  std::map<std::string, wxTextCtrl*> m_field_controls;
};
