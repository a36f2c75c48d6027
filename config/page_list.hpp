#pragma once
// The wizard's page lists ("pages", at the top of the document or in a device entry) as a chain of
// page ids, checked before any page is made or re-linked: the wizard walks the chain to size its
// pages and would never come back from a chain that returns to a page it has passed.
#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

// Pages one list may hold: each is a window with its own controls, made before the wizard shows.
inline constexpr std::size_t max_pages_in_list = 512;

// The ids of a page list in order. A list of more than max_pages_in_list entries raises
// std::runtime_error "The page list has 4000 pages; the wizard shows at most 512" before any entry
// is read; a list that names an id twice raises "The page id \"a\" appears twice in one page
// list"; an entry without "id" or with a non-string one raises the JSON library's out-of-range or
// type error.
std::vector<std::string> page_list_ids(const nlohmann::json& pages);

// The page that follows each page, by id, as the wizard links them.
using PageLinks = std::unordered_map<std::string, std::string>;

// The links after a list is applied: each id is followed by the next one of the list; the last
// id keeps what followed it before. Raises std::runtime_error "The page list leads from the page
// \"a\" back to itself" when the result lets the wizard come round to a page again. Takes time in
// proportion to the number of links.
PageLinks link_page_list(const PageLinks& links, const std::vector<std::string>& ids);
