// Page lists as chains of ids: repeated ids and lists that would lead the wizard round in a loop.
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/page_list.hpp"

namespace {

using nlohmann::json;

json list_of(const std::vector<std::string>& ids) {
  json pages = json::array();
  for (const auto& id : ids) pages.push_back({{"id", id}, {"type", "html"}});
  return pages;
}

std::string error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "no error";
}

TEST(PageList, IdsComeInListOrder) {
  EXPECT_EQ(page_list_ids(list_of({"greeting", "versions", "programming"})),
            (std::vector<std::string>{"greeting", "versions", "programming"}));
  EXPECT_TRUE(page_list_ids(json::array()).empty());
  EXPECT_THROW(page_list_ids(json::array({{{"id", 5}}})), json::type_error);
  EXPECT_THROW(page_list_ids(json::array({{{"type", "html"}}})), json::out_of_range);
}

TEST(PageList, RepeatedIdIsRefusedByName) {
  EXPECT_EQ(error_of([] { page_list_ids(list_of({"a", "a"})); }), "The page id \"a\" appears twice in one page list");
  EXPECT_EQ(error_of([] { page_list_ids(list_of({"greeting", "versions", "greeting"})); }),
            "The page id \"greeting\" appears twice in one page list");
}

TEST(PageList, LinksFollowTheListAndTheLastPageKeepsItsNext) {
  const PageLinks built_in = link_page_list({}, {"greeting", "versions", "programming"});
  EXPECT_EQ(built_in, (PageLinks{{"greeting", "versions"}, {"versions", "programming"}}));
  // A device's list without "programming": "versions" still leads there, as the wizard keeps it.
  EXPECT_EQ(link_page_list(built_in, {"greeting", "licence", "versions"}),
            (PageLinks{{"greeting", "licence"}, {"licence", "versions"}, {"versions", "programming"}}));
}

TEST(PageList, ListThatClosesALoopWithTheLinksItKeepsIsRefused) {
  const PageLinks built_in = link_page_list({}, {"greeting", "versions", "programming"});
  // "programming" -> "greeting" -> (kept) "versions" -> "programming" again.
  EXPECT_EQ(error_of([&] { link_page_list(built_in, {"programming", "greeting"}); }).rfind("The page list leads from the page \"", 0), 0u);
  EXPECT_NO_THROW(link_page_list(built_in, {"versions", "programming"}));
}

TEST(PageList, ListOfMoreThan512PagesIsRefusedBeforeAnyEntryIsRead) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < max_pages_in_list; ++i) ids.push_back("p" + std::to_string(i));
  EXPECT_EQ(page_list_ids(list_of(ids)).size(), max_pages_in_list);
  ids.push_back("one-more");
  EXPECT_EQ(error_of([&] { page_list_ids(list_of(ids)); }), "The page list has 513 pages; the wizard shows at most 512");
  // Entries without ids are not even looked at.
  const json four_thousand(4000, json{{"type", "html"}});
  EXPECT_EQ(error_of([&] { page_list_ids(four_thousand); }), "The page list has 4000 pages; the wizard shows at most 512");
}

// Links kept from earlier lists are not bounded by one list's size: a quadratic check of a long
// chain would hold the window for hours.
TEST(PageList, LongChainOfKeptLinksIsCheckedInOnePass) {
  constexpr int chain = 200000;
  PageLinks kept;
  for (int i = 0; i + 1 < chain; ++i) kept["k" + std::to_string(i)] = "k" + std::to_string(i + 1);
  EXPECT_EQ(link_page_list(kept, {"greeting", "k0"}).size(), kept.size() + 1);
  const std::string last = "k" + std::to_string(chain - 1);
  EXPECT_EQ(error_of([&] { link_page_list(kept, {last, "k0"}); }).rfind("The page list leads from the page \"k", 0), 0u);
}

}  // namespace
