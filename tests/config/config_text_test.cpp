// The text format: comments, syntax errors and the nesting bound.
#include <string>

#include <gtest/gtest.h>

#include "config/builtin_config.hpp"
#include "config/config_text.hpp"
#include "config/json_utils.hpp"

namespace {

using nlohmann::json;

std::string nested(int levels, const std::string& open, const std::string& inner, const std::string& close) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += open;
  text += inner;
  for (int i = 0; i < levels; ++i) text += close;
  return text;
}

TEST(ConfigText, CommentsAreSkipped) {
  EXPECT_EQ(parse_config_text("/* a */ {\"a\": [1, // one\n 2]} // end"), json({{"a", {1, 2}}}));
}

TEST(ConfigText, SyntaxErrorNamesThePosition) {
  try {
    parse_config_text("{\"a\": 1,, }");
    FAIL();
  } catch (const json::parse_error& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find("syntax error "), std::string::npos) << text;
    EXPECT_NE(text.find("line 1, column 9"), std::string::npos) << text;
  }
}

struct ElementCase {
  std::string name;
  std::string text;
  std::size_t elements;  // values and member names
};

void PrintTo(const ElementCase& c, std::ostream* out) { *out << c.name; }

class ElementAllowance : public ::testing::TestWithParam<ElementCase> {};

TEST_P(ElementAllowance, DocumentTakesExactlyItsElements) {
  const ElementCase& c = GetParam();
  std::size_t left = c.elements + 5;
  EXPECT_EQ(parse_config_text(c.text, left), parse_config_text(c.text));
  EXPECT_EQ(left, 5u);
  left = c.elements;
  EXPECT_NO_THROW(parse_config_text(c.text, left));
  EXPECT_EQ(left, 0u);
}

TEST_P(ElementAllowance, OneElementTooManyIsRefusedAndTakesNothing) {
  const ElementCase& c = GetParam();
  std::size_t left = c.elements - 1;
  EXPECT_THROW(parse_config_text(c.text, left), TooManyElements);
  EXPECT_EQ(left, c.elements - 1);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ElementAllowance,
    ::testing::Values(ElementCase{"Scalar", "5", 1},
                      ElementCase{"EmptyObjects", "[{},{},{}]", 4},
                      ElementCase{"EmptyArrays", "[[],[[]]]", 4},
                      ElementCase{"MembersCountTheirNames", R"({"a": {"b": null}, "c": [true, 1.5, -2, "x"]})", 11},
                      ElementCase{"CommentsCountNothing", "/* [1,2,3] */ {\"a\": 1} // {}", 3}),
    [](const auto& info) { return info.param.name; });

TEST(ConfigText, NestingIsBounded) {
  EXPECT_NO_THROW(parse_config_text(nested(max_config_nesting, "[", "", "]")));
  EXPECT_NO_THROW(parse_config_text(nested(max_config_nesting, "{\"a\":", "1", "}")));
  EXPECT_THROW(parse_config_text(nested(max_config_nesting + 1, "[", "", "]")), json::parse_error);
  EXPECT_THROW(parse_config_text(nested(max_config_nesting + 1, "{\"a\":", "1", "}")), json::parse_error);
  EXPECT_THROW(parse_config_text(std::string(1 << 20, '[')), json::parse_error);
}

TEST(ConfigText, HugeNumbersAreRefusedOrKeptAsFloating) {
  EXPECT_THROW(parse_config_text("{\"n\": 1e999}"), json::out_of_range);
  // Integers beyond 64 bits are kept as floating numbers; converting them to int is refused.
  const json document = parse_config_text("{\"n\": 18446744073709551616}");
  EXPECT_TRUE(document["n"].is_number_float());
  EXPECT_THROW(json_utils::to<int>(document["n"]), std::out_of_range);
}

TEST(ConfigText, BuiltInDocumentParsesWithItsPagesAndMethods) {
  const json document = parse_config_text(builtin_config_text());
  EXPECT_EQ(document["toolname"], "Korvex Updater");
  ASSERT_EQ(document["pages"].size(), 3u);
  EXPECT_EQ(document["pages"][2]["title"], "Step 3 of 3: Please wait while the device is updated");
  EXPECT_EQ(document["autoconnect"][1]["params"]["TXT"], json({{"mf", "Korvex"}}));
  ASSERT_EQ(document["#include"].size(), 1u);
  EXPECT_FALSE(document.contains("devices"));
}

}  // namespace

namespace {

TEST(ConfigTextSize, QuarterMillionSmallObjectsParse) {
  std::string text = "[";
  constexpr int objects = 250000;
  for (int i = 0; i < objects; ++i) text += i == 0 ? "{\"a\":{}}" : ",{\"a\":{}}";
  text += "]";
  const nlohmann::json document = parse_config_text(text);
  ASSERT_EQ(document.size(), static_cast<std::size_t>(objects));
  EXPECT_EQ(document.back(), nlohmann::json({{"a", nlohmann::json::object()}}));
}

}  // namespace
