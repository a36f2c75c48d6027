// Conversions and tree helpers of json_utils.hpp.
#include <climits>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "config/json_utils.hpp"

namespace {

using nlohmann::json;

TEST(ToInt, ReadsNumbersBooleansAndNumberTexts) {
  struct Case {
    json value;
    int expected;
  };
  const Case cases[] = {
      {"0x6010", 24592}, {"0X0403", 1027}, {"1000", 1000}, {"010", 8}, {"-0x10", -16},
      {" 42", 42}, {"12abc", 12}, {"2147483647", INT_MAX}, {"-2147483648", INT_MIN},
      {true, 1}, {false, 0}, {3.9, 3}, {-3.9, -3}, {2147483647.9, INT_MAX}, {-2147483648.5, INT_MIN},
      {json(INT_MAX), INT_MAX}, {json(INT_MIN), INT_MIN}, {json(7u), 7}, {json(-7), -7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(json_utils::to<int>(c.value), c.expected);
  }
}

enum class Failure { invalid_argument, out_of_range, runtime_error, none };

Failure to_int_failure(const json& value, std::string& text) {
  try {
    json_utils::to<int>(value);
  } catch (const std::invalid_argument& e) {
    text = e.what();
    return Failure::invalid_argument;
  } catch (const std::out_of_range& e) {
    text = e.what();
    return Failure::out_of_range;
  } catch (const std::runtime_error& e) {
    text = e.what();
    return Failure::runtime_error;
  }
  return Failure::none;
}

TEST(ToInt, RefusesWhatIsNoInt) {
  constexpr const char* unsupported = "json_utils::to<int>: unsupported JSON type";
  constexpr const char* number_out_of_range = "json_utils::to<int>: number out of range";
  struct Case {
    json value;
    Failure failure;
    const char* text;
  };
  const Case cases[] = {
      {"abc", Failure::invalid_argument, "stoi"},
      {"", Failure::invalid_argument, "stoi"},
      {"x10", Failure::invalid_argument, "stoi"},
      {"99999999999", Failure::out_of_range, "stoi"},
      {"0x80000000", Failure::out_of_range, "stoi"},
      // Numbers beyond 32 bits are refused rather than wrapped (or, for floating ones, undefined).
      {json(2147483648u), Failure::out_of_range, number_out_of_range},
      {json(-2147483649LL), Failure::out_of_range, number_out_of_range},
      {json(18446744073709551615ULL), Failure::out_of_range, number_out_of_range},
      {1e300, Failure::out_of_range, number_out_of_range},
      {-2147483649.0, Failure::out_of_range, number_out_of_range},
      {nullptr, Failure::runtime_error, unsupported},
      {json::object(), Failure::runtime_error, unsupported},
      {json::array({1}), Failure::runtime_error, unsupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    std::string text;
    EXPECT_EQ(to_int_failure(c.value, text), c.failure);
    EXPECT_EQ(text, c.text);
  }
}

TEST(ToString, GivesDisplayText) {
  struct Case {
    json value;
    std::string expected;
  };
  const Case cases[] = {
      {nullptr, ""},
      {"plain", "plain"},
      {"", ""},
      {true, "true"},
      {false, "false"},
      {42, "42"},
      {-1, "-1"},
      {2.5, "2.5"},
      {json::array({1, "a"}), R"([1,"a"])"},
      {{{"k", {{"n", nullptr}}}}, R"({"k":{"n":null}})"},
      {json::array({"\xc3\xbc"}), "[\"\xc3\xbc\"]"},  // non-ASCII stays unescaped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(json_utils::to<std::string>(c.value), c.expected);
  }
}

TEST(MergeInto, MergesObjectsAppendsArraysReplacesTheRest) {
  struct Case {
    const char* name;
    json target;
    json source;
    json expected;
  };
  const Case cases[] = {
      {"discovery results of one model add up",
       {{"m", {{"connections", {"B"}}, {"x", 1}}}},
       {{"m", {{"connections", {"A"}}}}},
       {{"m", {{"connections", {"B", "A"}}, {"x", 1}}}}},
      {"new member is created", {{"a", 1}}, {{"b", {{"c", 2}}}}, {{"a", 1}, {"b", {{"c", 2}}}}},
      {"scalar replaces object", {{"a", {{"b", 1}}}}, {{"a", 5}}, {{"a", 5}}},
      {"object replaces array", {{"a", {1}}}, {{"a", {{"b", 1}}}}, {{"a", {{"b", 1}}}}},
      {"nested objects merge", {{"a", {{"b", {{"c", 1}}}}}}, {{"a", {{"b", {{"d", 2}}}}}},
       {{"a", {{"b", {{"c", 1}, {"d", 2}}}}}}},
      {"null target becomes an object", nullptr, {{"a", 1}}, {{"a", 1}}},
      {"array source is merged by index text", json::object(), {"x", "y"}, {{"0", "x"}, {"1", "y"}}},
      {"scalar source lands under the empty key", {{"a", 1}}, 7, {{"a", 1}, {"", 7}}},
      {"null source changes nothing", {{"a", 1}}, nullptr, {{"a", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json target = c.target;
    merge_into(target, c.source);
    EXPECT_EQ(target, c.expected);
  }
}

TEST(ReplaceInStrings, ReplacementTextIsInsertedLiterally) {
  json value = {{"$BASEURL", "$BASEURL/x"}, {"list", {"a $BASEURL b $BASEURL", 1, true}}};
  replace_in_strings(value, "$BASEURL", "http://h/$&/$1/$$/$`");
  const std::string replaced = "http://h/$&/$1/$$/$`";
  EXPECT_EQ(value, json({{"$BASEURL", replaced + "/x"}, {"list", {"a " + replaced + " b " + replaced, 1, true}}}));

  // What a replacement inserts is not searched again, and an empty text changes nothing.
  json nested = {"$BASEURL$BASEURL", "$BASE", "$BASEURL."};
  replace_in_strings(nested, "$BASEURL", "<$BASEURL>");
  EXPECT_EQ(nested, json({"<$BASEURL><$BASEURL>", "$BASE", "<$BASEURL>."}));
  replace_in_strings(nested, "", "x");
  EXPECT_EQ(nested, json({"<$BASEURL><$BASEURL>", "$BASE", "<$BASEURL>."}));
}

TEST(SubstituteVariables, ReplacesVariablesInAscendingNameOrder) {
  struct Case {
    const char* name;
    VariableTable variables;
    json value;
    json expected;
  };
  const Case cases[] = {
      {"values, not member names",
       {{"$HOSTNAME", "dev1"}, {"$IP", "10.0.0.5"}},
       {{"url", "telnet://$IP:23"}, {"$IP", "$HOSTNAME.local"}, {"n", 5}, {"list", {"$IP", "$IP$IP"}}},
       {{"url", "telnet://10.0.0.5:23"}, {"$IP", "dev1.local"}, {"n", 5}, {"list", {"10.0.0.5", "10.0.0.510.0.0.5"}}}},
      {"format escapes in values are literal",
       {{"$A", "$&"}, {"$B", "x$1y"}, {"$C", "$$"}},
       {{"s", "$A|$B|$C"}},
       {{"s", "$&|x$1y|$$"}}},
      {"a shorter name that prefixes a longer one goes first",
       {{"$IP", "A"}, {"$IPV6", "B"}},
       {{"s", "$IPV6"}},
       {{"s", "AV6"}}},
      {"a value naming a later variable is substituted again",
       {{"$A", "$B"}, {"$B", "x"}},
       {{"s", "$A"}},
       {{"s", "x"}}},
      {"a value naming an earlier variable stays",
       {{"$A", "x"}, {"$B", "$A"}},
       {{"s", "$B"}},
       {{"s", "$A"}}},
      {"empty table", {}, {{"s", "$IP"}}, {{"s", "$IP"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json original = c.value;
    EXPECT_EQ(substitute_variables(c.value, c.variables), c.expected);
    EXPECT_EQ(c.value, original);
  }
}

TEST(TreeHelpers, DeepTreesAreWalkedWithoutRecursion) {
  json value = "$IP";
  for (int i = 0; i < 100000; ++i) value = json::array({std::move(value)});
  replace_in_strings(value, "$IP", "1.2.3.4");
  const json* inner = &value;
  while (inner->is_array()) inner = &(*inner)[0];
  EXPECT_EQ(*inner, "1.2.3.4");
}

}  // namespace
