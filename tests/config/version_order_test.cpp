// The version order: compare_versions and sorted_versions.
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/catalogue.hpp"

namespace {

using nlohmann::json;

TEST(CompareVersions, OrdersRunsOfDigitsAndOtherBytes) {
  struct Case {
    std::string a;
    std::string b;
    int expected;
  };
  const Case cases[] = {
      {"1.10", "1.9", 1},
      {"1.0", "1.0-rc1", 1},
      {"1.0", "1.0.1", -1},
      {"1.01", "1.1", 1},
      {"1.0-rc1", "1.0.1", -1},
      {"2", "2", 0},
      {"beta2", "2", 1},
      // numbers with leading zeros: value first, then more zeros is greater
      {"00", "0", 1},
      {"000", "00", 1},
      {"007", "7", 1},
      {"007", "8", -1},
      {"0010", "9", 1},
      {"99999999999999999999999", "99999999999999999999998", 1},
      {"123456789012345678901234567890", "99", 1},
      // texts that end: the used-up one is smaller, unless the other goes on with "-"
      {"", "", 0},
      {"", "1", -1},
      {"", "a", -1},
      {"", "-", 1},
      {"1.0", "1.0.0", -1},
      {"1.0-", "1.0", -1},
      {"1.0.0-beta", "1.0.0", -1},
      {"1.0a", "1.0", 1},
      {"1.0-rc1", "1.0-rc2", -1},
      {"1.0-rc10", "1.0-rc9", 1},
      // other bytes compare as unsigned bytes, the shorter run first
      {"1a", "1b", -1},
      {"1ab", "1a", 1},
      {"1ab2", "1a2", 1},
      {"1_0", "1.0", 1},
      {"1.\xc3\xa9", "1.a", 1},
      {"v1", "1", 1},
      {"1.2.3", "1.2.3", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(compare_versions(c.a, c.b), c.expected);
    EXPECT_EQ(compare_versions(c.b, c.a), -c.expected);
  }
}

bool consecutive_not_ascending(const std::vector<std::string>& versions) {
  for (std::size_t i = 1; i < versions.size(); ++i) {
    if (compare_versions(versions[i - 1], versions[i]) < 0) return false;
  }
  return true;
}

TEST(SortedVersions, GivesNewestFirst) {
  const json firmware = {{"1.9", json::object()}, {"1.10", json::object()}, {"1.10-beta", json::object()}};
  EXPECT_EQ(sorted_versions(firmware), (std::vector<std::string>{"1.10", "1.10-beta", "1.9"}));
  EXPECT_TRUE(sorted_versions(nullptr).empty());
  EXPECT_TRUE(sorted_versions(json::array({"1.0"})).empty());
}

TEST(SortedVersions, TextsWithoutATotalOrderStillGiveAnOrderedNeighbourhood) {
  // "1" > "1-" (pre-release), "1-" > "1!" (byte order), "1!" > "1" (longer): a cycle.
  ASSERT_EQ(compare_versions("1", "1-"), 1);
  ASSERT_EQ(compare_versions("1-", "1!"), 1);
  ASSERT_EQ(compare_versions("1!", "1"), 1);

  std::mt19937 random(7);
  const std::string alphabet = "01-!.a";
  json firmware = json::object();
  for (int i = 0; i < 600; ++i) {
    std::string version;
    for (int n = static_cast<int>(random() % 6); n > 0; --n) version += alphabet[random() % alphabet.size()];
    firmware[version] = json::object();
  }
  const auto versions = sorted_versions(firmware);
  EXPECT_TRUE(consecutive_not_ascending(versions));
  std::vector<std::string> keys;
  for (const auto& item : firmware.items()) keys.push_back(item.key());
  EXPECT_TRUE(std::is_permutation(versions.begin(), versions.end(), keys.begin(), keys.end()));
}

}  // namespace
