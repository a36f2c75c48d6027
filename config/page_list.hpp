#pragma once
// The wizard's page lists ("pages", at the top of the document or in a device entry) as a chain of
// page ids, checked before any page is made or re-linked: the wizard walks the chain to size its
// pages and would never come back from a chain that returns to a page it has passed.
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

// The ids of a page list in order. A list that names an id twice raises std::runtime_error
// "The page id \"a\" appears twice in one page list"; an entry without "id" or with a non-string
// one raises the JSON library's out-of-range or type error.
std::vector<std::string> page_list_ids(const nlohmann::json& pages);

// The page that follows each page, by id, as the wizard links them.
using PageLinks = std::map<std::string, std::string>;

// The links after a list is applied: each id is followed by the next one of the list; the last
// id keeps what followed it before. Raises std::runtime_error "The page list leads from the page
// \"a\" back to itself" when the result lets the wizard come round to a page again.
PageLinks link_page_list(const PageLinks& links, const std::vector<std::string>& ids);
