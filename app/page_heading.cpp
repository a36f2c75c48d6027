/*
 * Gives a wizard page its title, read from the page's JSON entry and set over a horizontal line.
 */
#include "app/page_heading.hpp"

#include <nlohmann/json.hpp>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stattext.h>

#include "app/wx_text.hpp"
#include "config/json_utils.hpp"

// A missing title makes at() throw instead of giving an empty heading.
std::string page_title(const nlohmann::json& entry) { return json_utils::to<std::string>(entry.at("title")); }

void add_page_heading(wxWindow* page, wxBoxSizer* sizer, const std::string& title) {
  sizer->Add(new wxStaticText(page, wxID_ANY, to_wx(title)), 0, wxEXPAND | wxTOP | wxBOTTOM, 10);
  sizer->Add(new wxStaticLine(page, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLI_HORIZONTAL), 0,
             wxEXPAND | wxLEFT | wxRIGHT, 5);
}
