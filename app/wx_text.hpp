#pragma once
// Conversions between the UTF-8 texts of the configuration and the framework's strings.
#include <string>

#include <wx/string.h>

// A UTF-8 text as a framework string; bytes that are not UTF-8 are taken as Latin-1, so that no
// message is lost on the way to the screen.
wxString to_wx(const std::string& text);

class wxWindow;

// Shows the window's text in bold (weight 700), or again at normal weight.
void set_bold(wxWindow* window, bool bold = true);

// Enables or disables the wizard's button of the id (wxID_FORWARD, wxID_BACKWARD...), if it has one.
void enable_button(wxWindow* wizard, wxWindowID id, bool enable = true);
