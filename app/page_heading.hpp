#pragma once
// The heading the html and versions pages start with: the page title over a horizontal line.
#include <string>

#include <nlohmann/json_fwd.hpp>

class wxBoxSizer;
class wxWindow;

// The page entry's "title" as text (a required member; any JSON value is shown as its text).
std::string page_title(const nlohmann::json& entry);

// Adds the title (expand, top and bottom border 10) and the line (expand, left and right border 5).
void add_page_heading(wxWindow* page, wxBoxSizer* sizer, const std::string& title);
