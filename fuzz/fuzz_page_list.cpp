// Page lists from fuzzed configuration text, linked one after the other as the wizard does when
// start-up builds the document's list and a device brings its own: every list that is taken must
// leave links that the wizard can walk to their end from any page.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/config_text.hpp"
#include "config/page_list.hpp"

namespace {

using nlohmann::json;

// The wizard's page-size walk from every page: it has to reach a page without a next one.
void walk_every_page(const PageLinks& links) {
  for (const auto& [start, unused] : links) {
    std::string_view page = start;
    for (std::size_t steps = 0;; ++steps) {
      const auto next = links.find(std::string(page));
      if (next == links.end()) break;
      if (steps > links.size()) std::abort();
      page = next->second;
    }
  }
}

void take(PageLinks& links, const json& list) {
  try {
    links = link_page_list(links, page_list_ids(list));
  } catch (const std::runtime_error&) {
    return;  // refused as a whole: the links stay as they were
  } catch (const json::exception&) {
    return;
  }
  walk_every_page(links);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  json document;
  try {
    document = parse_config_text(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const json::exception&) {
    return 0;
  }
  if (!document.is_object()) return 0;
  PageLinks links;
  if (document.contains("pages")) take(links, document["pages"]);
  const auto devices = document.find("devices");
  if (devices == document.end() || !devices->is_object()) return 0;
  for (const auto& device : *devices) {
    if (device.is_object() && device.contains("pages")) take(links, device["pages"]);
  }
  return 0;
}
