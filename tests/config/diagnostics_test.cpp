// The diagnostics writer: framing and masked secrets.
#include <cstdint>
#include <limits>
#include <ostream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/diagnostics.hpp"

namespace {

TEST(Diagnostics, MasksPasswordsAtAnyDepthAndFramesWithTwoLineEnds) {
  const nlohmann::json value = {
      {"password", "top"},
      {"connections", {{{"params", {{"password", 1234}, {"user", "admin"}}}}}},
      {"note", "password"},
  };
  std::ostringstream out;
  diagnostics::write_json(out, value);
  EXPECT_EQ(out.str(),
            "\n\n{\"connections\":[{\"params\":{\"password\":\"********\",\"user\":\"admin\"}}],"
            "\"note\":\"password\",\"password\":\"********\"}\n\n");
}

TEST(Diagnostics, MasksEveryMemberWhoseNameContainsPasswordInAnyCase) {
  const nlohmann::json value = {{"Password", "a"},          {"dante_password", {{"nested", "b"}}},
                                {"PASSWORD_HASH", 3},       {"xPaSsWoRdx", nullptr},
                                {"passwd", "kept"},         {"pass word", "kept"}};
  EXPECT_EQ(diagnostics::masked_dump(value),
            R"({"PASSWORD_HASH":"********","Password":"********","dante_password":"********",)"
            R"("pass word":"kept","passwd":"kept","xPaSsWoRdx":"********"})");
}

// Values without secrets are written exactly as the library writes them, invalid UTF-8 replaced.
TEST(Diagnostics, WritesValuesWithoutSecretsAsTheLibraryDoes) {
  const std::string invalid_utf8 = "bad \xff\xfe byte";
  const nlohmann::json values[] = {
      nullptr,
      true,
      -12,
      std::numeric_limits<std::uint64_t>::max(),
      0.1,
      -0.0,
      1e300,
      "quote \" backslash \\ tab \t bell \x07 \u00e9\u20ac",
      invalid_utf8,
      nlohmann::json::object(),
      nlohmann::json::array(),
      {{"b", {1, 2.5, nullptr, false}}, {"a", {{"nested", nlohmann::json::object()}}}, {"\x01key\"", "v"}},
      {{invalid_utf8, {invalid_utf8, {{"x", nlohmann::json::array()}}}}},
      nlohmann::json::array({nlohmann::json::array({nlohmann::json::array()}), "", 0}),
  };
  for (const auto& value : values) {
    EXPECT_EQ(diagnostics::masked_dump(value), value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
        << value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  }
}

struct UrlCase {
  std::string name;
  std::string text;
  std::string shown;
};

void PrintTo(const UrlCase& c, std::ostream* out) { *out << c.name; }

class MaskedUrl : public ::testing::TestWithParam<UrlCase> {};

TEST_P(MaskedUrl, ShowsNoUserOrPassword) {
  EXPECT_EQ(diagnostics::mask_url_credentials(GetParam().text), GetParam().shown);
  const nlohmann::json value = {{"file", GetParam().text}, {"list", {GetParam().text}}};
  EXPECT_EQ(diagnostics::masked_dump(value),
            nlohmann::json({{"file", GetParam().shown}, {"list", {GetParam().shown}}}).dump());
}

INSTANTIATE_TEST_SUITE_P(
    Texts, MaskedUrl,
    ::testing::Values(
        UrlCase{"UserAndPassword", "http://admin:secret@host/fw/a.bin", "http://********@host/fw/a.bin"},
        UrlCase{"UserOnly", "ftp://admin@host", "ftp://********@host"},
        UrlCase{"AtSignInPassword", "https://u:p@ss@host:8443/x?y=1", "https://********@host:8443/x?y=1"},
        UrlCase{"AtSignInPathStays", "https://host/a@b", "https://host/a@b"},
        UrlCase{"TwoUrlsInAText", "from http://a:b@one/ or https://c:d@two/x", "from http://********@one/ or https://********@two/x"},
        UrlCase{"NoCredentials", "https://downloads.example/updater.json", "https://downloads.example/updater.json"},
        UrlCase{"NoUrl", "user:password@host", "user:password@host"},
        UrlCase{"SchemeAtTheEnd", "text ending in http://", "text ending in http://"},
        UrlCase{"PasswordInQuery", "https://h/f.bin?password=hunter2", "https://h/f.bin?password=********"},
        UrlCase{"SecretKeysInAnyCase", "https://h/f?Api_Token=a&v=2&client_SECRET=b&passwordHash=c",
                "https://h/f?Api_Token=********&v=2&client_SECRET=********&passwordHash=********"},
        UrlCase{"PercentEncodedKey", "http://h/?pass%77ord=x&%54oken=y", "http://h/?pass%77ord=********&%54oken=********"},
        UrlCase{"FragmentAndEndOfUrlStay", "see 'http://h/?token=t#top' and token=plain",
                "see 'http://h/?token=********#top' and token=plain"},
        UrlCase{"UrlInAQueryValue", "http://h/?next=http://u:p@g/?token=t&password=p",
                "http://h/?next=http://********@g/?token=********&password=********"},
        UrlCase{"KeysWithoutValuesAndHarmlessKeys", "https://h/?token&tokenless=&v=token",
                "https://h/?token&tokenless=********&v=token"},
        UrlCase{"CredentialsAndQueryTogether", "https://a:b@h:1/p?secret=s", "https://********@h:1/p?secret=********"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
