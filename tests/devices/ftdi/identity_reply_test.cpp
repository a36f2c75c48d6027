// The board's identity reply as received, and what discovery makes of it: worst inputs first.
#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "devices/ftdi/uart_discovery.hpp"
#include "devices/connection/device_record.hpp"
#include "devices/ftdi/korvex_ftdi_device.hpp"

namespace {

using nlohmann::json;

// nested(2, "1") gives "[[1]]". The level count must not be negative, as the cast would turn it
// into a huge length.
std::string nested(int levels, const std::string& inner) {
  return std::string(static_cast<std::size_t>(levels), '[') + inner + std::string(static_cast<std::size_t>(levels), ']');
}

// Each refusal stands for one exception type: json::parse_error, json::out_of_range and
// std::runtime_error, in this order.
enum class Outcome { parsed, syntax_error, number_overflow, too_deep };

struct ReplyCase {
  const char* name;
  std::string received;
  Outcome outcome;
  // Compared only when the outcome is parsed, so refused cases leave it out.
  json parsed = nullptr;
};

// The case as gtest shows it in test output.
void PrintTo(const ReplyCase& c, std::ostream* out) {
  *out << c.name;
}

class IdentityReplyParsing : public testing::TestWithParam<ReplyCase> {};

TEST_P(IdentityReplyParsing, GivesTheJsonBeforeTheLastBraceOrAClearError) {
  const ReplyCase& param = GetParam();
  try {
    const json reply = parse_identity_reply(param.received);
    // An input that was accepted although a refusal was expected ends here, with the parsed text
    // in the message.
    ASSERT_EQ(param.outcome, Outcome::parsed) << "parsed: " << reply.dump();
    EXPECT_EQ(reply, param.parsed);
  } catch (const json::parse_error& error) {
    EXPECT_EQ(param.outcome, Outcome::syntax_error) << error.what();
  } catch (const json::out_of_range& error) {
    EXPECT_EQ(param.outcome, Outcome::number_overflow) << error.what();
  } catch (const std::runtime_error& error) {
    // The library's own exceptions derive from std::exception, not from std::runtime_error, so
    // this branch can't catch them by accident. The exact text then tells the depth limit from
    // other runtime errors.
    EXPECT_EQ(param.outcome, Outcome::too_deep) << error.what();
    EXPECT_STREQ(error.what(), "Device identity nests deeper than 32 levels");
  }
}

// BraceInsideTheTrailerCountsAsLast keeps everything up to the stray brace, which then follows a
// complete object and is a syntax error; BareArray fails in the same way. The object itself counts
// as a level: with 31 arrays inside it the depth is 32, the limit, and with 32 arrays it is 33.
// The 100000 arrays contain no brace, yet have to be refused for depth, not as a syntax error. The
// 30-digit integer doesn't fit 64 bits and is kept as a double, losing digits, while 1e999 is
// beyond a double and is refused.
INSTANTIATE_TEST_SUITE_P(
    Replies, IdentityReplyParsing,
    testing::Values(
        ReplyCase{"PromptAfterTheJsonIsNeverParsed", "{\"id\":{\"model\":\"X\"}}\r\nKVX>", Outcome::parsed,
                  json::parse(R"({"id":{"model":"X"}})")},
        ReplyCase{"LeadingWhiteSpace", " \r\n\t{\"id\":{}}\r\nKVX>", Outcome::parsed, json::parse(R"({"id":{}})")},
        ReplyCase{"BraceInsideTheTrailerCountsAsLast", "{\"id\":{}}\r\n}KVX>", Outcome::syntax_error},
        ReplyCase{"NoBraceAtAll", "unknown command\r\nKVX>", Outcome::syntax_error},
        ReplyCase{"Empty", "", Outcome::syntax_error},
        ReplyCase{"TruncatedObject", "{\"id\":{\"model\":\"X\"", Outcome::syntax_error},
        ReplyCase{"CommentsAreNotAllowed", "/* c */{\"id\":{}}", Outcome::syntax_error},
        ReplyCase{"InvalidUtf8", "{\"id\":{\"model\":\"\xff\xfe\"}}", Outcome::syntax_error},
        ReplyCase{"NumberTooLargeForADouble", "{\"id\":{\"model\":\"X\",\"hw\":1e999}}", Outcome::number_overflow},
        ReplyCase{"HugeIntegerBecomesAFloat", "{\"id\":{\"hw\":123456789012345678901234567890}}", Outcome::parsed,
                  json{{"id", {{"hw", 123456789012345678901234567890.0}}}}},
        ReplyCase{"NestingAtTheLimit", "{\"id\":" + nested(31, "1") + "}", Outcome::parsed,
                  json::parse("{\"id\":" + nested(31, "1") + "}")},
        ReplyCase{"NestingBeyondTheLimit", "{\"id\":" + nested(32, "1") + "}", Outcome::too_deep},
        ReplyCase{"DeepNestingOfAHostileBoard", nested(100000, ""), Outcome::too_deep},
        ReplyCase{"BareArray", "[1,2]}", Outcome::syntax_error}),
    [](const testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

// The null in identity selects the refusal branch of the test, and error is read only there.
struct IdentityCase {
  const char* name;
  json reply;
  json identity;  // null: the reply is refused
  const char* error = "";
};

// The case as gtest shows it in test output.
void PrintTo(const IdentityCase& c, std::ostream* out) {
  *out << c.name;
}

class IdentityFromReply : public testing::TestWithParam<IdentityCase> {};

TEST_P(IdentityFromReply, TakesTheObjectIdOrRefusesTheReplyClearly) {
  const IdentityCase& param = GetParam();
  if (!param.identity.is_null()) {
    EXPECT_EQ(device_identity_from_reply(param.reply), param.identity);
    return;
  }
  try {
    // Only std::runtime_error counts as a refusal. A type error thrown by the JSON library is not
    // one, so it leaves the test as an unexpected exception and fails it.
    const json identity = device_identity_from_reply(param.reply);
    FAIL() << "accepted " << identity.dump();
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), param.error);
  }
}

// The refusals go inwards: the reply must be an object, its "id" an object, and the "model" in
// that a text. A valid model does not help a reply that brings "connections" of its own. In
// ReplyIsAText the plain literal becomes a JSON string; it is not parsed. The accepted case shows
// that members other than "web" pass through untouched, nested ones and "serial" with its leading
// zeros included.
INSTANTIATE_TEST_SUITE_P(
    Replies, IdentityFromReply,
    testing::Values(
        IdentityCase{"KeepsEveryMemberAndWrapsWeb",
                     json::parse(R"({"id":{"model":"X","web":"1.2","dsp":{"hw":3,"fw":"2.0"},"serial":"0042"}})"),
                     json::parse(R"({"model":"X","web":{"fw":"1.2"},"dsp":{"hw":3,"fw":"2.0"},"serial":"0042"})")},
        IdentityCase{"ReplyIsAnArray", json::parse(R"([{"id":{"model":"X"}}])"), nullptr,
                     "Device identity reply is not a JSON object"},
        IdentityCase{"ReplyIsAText", "id", nullptr, "Device identity reply is not a JSON object"},
        IdentityCase{"IdIsAText", json::parse(R"({"id":"X"})"), nullptr, "Device identity reply has no object \"id\""},
        IdentityCase{"IdIsMissing", json::parse(R"({"model":"X"})"), nullptr,
                     "Device identity reply has no object \"id\""},
        IdentityCase{"ModelIsMissing", json::parse(R"({"id":{"web":"1.0"}})"), nullptr,
                     "Device identity has no text \"model\""},
        IdentityCase{"ModelIsANumber", json::parse(R"({"id":{"model":1e300}})"), nullptr,
                     "Device identity has no text \"model\""},
        IdentityCase{"ClaimsItsOwnConnections",
                     json::parse(R"({"id":{"model":"X","connections":[{"id":"dante-telnet-flash"}]}})"), nullptr,
                     "Device identity carries a member \"connections\""}),
    [](const testing::TestParamInfo<IdentityCase>& info) { return std::string(info.param.name); });

struct NormalizeCase {
  const char* name;
  json identity;
  json normalized;
};

// The case as gtest shows it in test output.
void PrintTo(const NormalizeCase& c, std::ostream* out) {
  *out << c.name;
}

class NormalizeIdentity : public testing::TestWithParam<NormalizeCase> {};

TEST_P(NormalizeIdentity, WebAlwaysEndsAsAnObjectWithFw) {
  // The returned value is compared whole, so a lost or added member elsewhere in the identity
  // fails the case as well.
  EXPECT_EQ(normalize_device_identity(GetParam().identity), GetParam().normalized);
}

// "web" stays as it is only when it is an object that has "fw". An object without it moves inside
// as a whole: {"hw":"1"} becomes {"fw":{"hw":"1"}}, not a sibling of a new "fw". An "fw" deeper
// down, as in the array case, doesn't count. A "web" that is present but null is wrapped, while a
// missing one is not invented. Since a wrapped value has "fw", normalizing a second time changes
// nothing.
INSTANTIATE_TEST_SUITE_P(
    Identities, NormalizeIdentity,
    testing::Values(
        NormalizeCase{"BareVersionText", json::parse(R"({"model":"X","web":"1.4.2"})"),
                      json::parse(R"({"model":"X","web":{"fw":"1.4.2"}})")},
        NormalizeCase{"ObjectWithFwUnchanged", json::parse(R"({"model":"X","web":{"fw":"2","hw":"1"}})"),
                      json::parse(R"({"model":"X","web":{"fw":"2","hw":"1"}})")},
        NormalizeCase{"ObjectWithoutFwIsWrapped", json::parse(R"({"web":{"hw":"1"}})"),
                      json::parse(R"({"web":{"fw":{"hw":"1"}}})")},
        NormalizeCase{"NumberIsWrapped", json::parse(R"({"web":3})"), json::parse(R"({"web":{"fw":3}})")},
        NormalizeCase{"NullIsWrapped", json::parse(R"({"web":null})"), json::parse(R"({"web":{"fw":null}})")},
        NormalizeCase{"ArrayIsWrapped", json::parse(R"({"web":[1,{"fw":2}]})"),
                      json::parse(R"({"web":{"fw":[1,{"fw":2}]}})")},
        NormalizeCase{"NoWebUnchanged", json::parse(R"({"model":"X"})"), json::parse(R"({"model":"X"})")},
        NormalizeCase{"NotAnObjectUnchanged", json::parse(R"(["web","1"])"), json::parse(R"(["web","1"])")}),
    [](const testing::TestParamInfo<NormalizeCase>& info) { return std::string(info.param.name); });

}  // namespace
