/*
 * Stateless helpers for wxWidgets strings, fonts and buttons.
 */
#include "app/wx_text.hpp"

#include <wx/font.h>
#include <wx/window.h>

wxString to_wx(const std::string& text) {
  wxString converted = wxString::FromUTF8(text.data(), text.size());
  // FromUTF8 returns an empty string for invalid input, so empty from non-empty means failure.
  if (converted.empty() && !text.empty()) converted = wxString(text.data(), wxConvISO8859_1, text.size());
  return converted;
}

void set_bold(wxWindow* window, bool bold) {
  wxFont font = window->GetFont();
  font.SetNumericWeight(bold ? wxFONTWEIGHT_BOLD : wxFONTWEIGHT_NORMAL);
  // The font is a copy until set back.
  window->SetFont(font);
}

void enable_button(wxWindow* wizard, wxWindowID id, bool enable) {
  if (wxWindow* button = wizard->FindWindow(id)) button->Enable(enable);
}
