#pragma once
// A wizard page of type "html" (the greeting page of the built-in list): its title over a line and
// the entry's HTML, drawn in the page's own colours. A link opens in the user's browser when it
// leads to the web and does nothing otherwise.
#include <string>

#include <nlohmann/json_fwd.hpp>
#include <wx/wizard.h>

class HtmlPage : public wxWizardPageSimple {
 public:
  // The HTML of an entry's "text": an array of strings joined with one line end between them, or
  // one string. A piece that is not a string raises the JSON library's type error.
  static std::string source_of(const nlohmann::json& text);

  HtmlPage(wxWizard* wizard, const std::string& title, const std::string& source);
};
