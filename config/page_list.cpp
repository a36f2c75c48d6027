#include "config/page_list.hpp"

#include <set>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace {

constexpr const char* id_key = "id";
constexpr const char* repeated_id_text = "The page id \"{}\" appears twice in one page list";
constexpr const char* loop_text = "The page list leads from the page \"{}\" back to itself";

}  // namespace

std::vector<std::string> page_list_ids(const nlohmann::json& pages) {
  std::vector<std::string> ids;
  std::set<std::string> seen;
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
  // Every page is the start of a walk; a walk longer than the number of links has gone round.
  for (const auto& [start, unused] : linked) {
    std::string page = start;
    for (std::size_t steps = 0; ; ++steps) {
      const auto next = linked.find(page);
      if (next == linked.end()) break;
      if (steps == linked.size()) throw std::runtime_error(fmt::format(loop_text, page));
      page = next->second;
    }
  }
  return linked;
}
