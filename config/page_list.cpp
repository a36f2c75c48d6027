#include "config/page_list.hpp"

#include <stdexcept>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace {

constexpr const char* id_key = "id";
constexpr const char* too_many_pages_text = "The page list has {} pages; the wizard shows at most {}";
constexpr const char* repeated_id_text = "The page id \"{}\" appears twice in one page list";
constexpr const char* loop_text = "The page list leads from the page \"{}\" back to itself";

// Where a walk over the links stands with a page.
enum class Visit { on_current_walk, done };

}  // namespace

std::vector<std::string> page_list_ids(const nlohmann::json& pages) {
  if (pages.size() > max_pages_in_list) {
    throw std::runtime_error(fmt::format(too_many_pages_text, pages.size(), max_pages_in_list));
  }
  std::vector<std::string> ids;
  std::unordered_set<std::string> seen;
  for (const auto& entry : pages) {
    auto id = entry.at(id_key).get<std::string>();
    if (!seen.insert(id).second) throw std::runtime_error(fmt::format(repeated_id_text, id));
    ids.push_back(std::move(id));
  }
  return ids;
}

PageLinks link_page_list(const PageLinks& links, const std::vector<std::string>& ids) {
  PageLinks linked = links;
  for (std::size_t i = 1; i < ids.size(); ++i) linked[ids[i - 1]] = ids[i];
  // Every page has at most one next page, so a walk from any page either ends or comes round.
  // Each page is walked over once: a walk stops at a page an earlier walk finished with (no loop
  // lies ahead of it) and has found a loop when it meets a page of its own.
  std::unordered_map<std::string, Visit> visits;
  visits.reserve(linked.size() * 2);
  for (const auto& [start, unused] : linked) {
    std::vector<const std::string*> walk;
    const std::string* page = &start;
    for (;;) {
      const auto [visit, first_time] = visits.try_emplace(*page, Visit::on_current_walk);
      if (!first_time) {
        if (visit->second == Visit::on_current_walk) throw std::runtime_error(fmt::format(loop_text, *page));
        break;
      }
      walk.push_back(page);
      const auto next = linked.find(*page);
      if (next == linked.end()) break;
      page = &next->second;
    }
    for (const std::string* walked : walk) visits[*walked] = Visit::done;
  }
  return linked;
}
