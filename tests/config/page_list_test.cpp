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

}  // namespace
