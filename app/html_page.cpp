#include "app/html_page.hpp"

#include <nlohmann/json.hpp>
#include <wx/html/htmlwin.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/utils.h>

#include "app/page_heading.hpp"
#include "app/wx_text.hpp"
#include "config/url.hpp"

namespace {
// Small enough for the wizard to fit a screen 600 pixels high; a longer text scrolls.
const wxSize html_min_size(580, 280);
constexpr int html_border = 20;

// An HTML window that loads images, style sheets and frames only from the web (or embedded data):
// a page from a web document must not read the user's local files into the wizard.
class WebOnlyHtmlWindow : public wxHtmlWindow {
 public:
  using wxHtmlWindow::wxHtmlWindow;

  wxHtmlOpeningStatus OnOpeningURL(wxHtmlURLType, const wxString& url, wxString*) const override {
    return url_may_be_loaded_by_page(url.utf8_string()) ? wxHTML_OPEN : wxHTML_BLOCK;
  }
};
}  // namespace

std::string HtmlPage::source_of(const nlohmann::json& text) {
  std::string source;
  bool first = true;
  for (const auto& piece : text) {
    if (!first) source += '\n';
    source += piece.get<std::string>();
    first = false;
  }
  return source;
}

HtmlPage::HtmlPage(wxWizard* wizard, const std::string& title, const std::string& source)
    : wxWizardPageSimple(wizard) {
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  add_page_heading(this, sizer, title);
  auto* html = new WebOnlyHtmlWindow(this, wxID_ANY, wxDefaultPosition, wxDefaultSize,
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
  html->SetBackgroundColour(GetBackgroundColour());
  html->SetBackgroundStyle(wxBG_STYLE_PAINT);
  sizer->Add(html, 0, wxEXPAND | wxALL, html_border);
  SetSizerAndFit(sizer);
}
