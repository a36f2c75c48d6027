// fetch_url against a real loopback server: status results, redirects, local files and TLS.
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "config/config_document.hpp"
#include "config/fetch_url.hpp"
#include "tests/config/web_fixture.hpp"

namespace {

constexpr const char* download_failed = "Download failed: ";

std::string failure_text(const std::string& url) {
  std::ostringstream body;
  try {
    fetch_url(url, body);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no error";
}

class FetchUrlTest : public WebFixture {};

TEST_F(FetchUrlTest, StatusDecidesTheResult) {
  struct Case {
    const char* path;
    int status;  // 0: serve the file
    int result;
  };
  const Case cases[] = {
      {"/ok.json", 0, 0}, {"/empty.json", 204, 0}, {"/missing.json", 404, 2},
      {"/error.json", 500, 2}, {"/moved.json", 304, 2},
  };
  put("/ok.json", "body");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.status != 0) server().respond_status(c.path, c.status);
    std::ostringstream body;
    EXPECT_EQ(fetch_url(url(c.path), body), c.result);
    if (c.result == 0 && c.status == 0) {
      EXPECT_EQ(body.str(), "body");
    }
  }
}

TEST_F(FetchUrlTest, LargeBodyArrivesWhole) {
  std::string text;
  for (int i = 0; i < 200000; ++i) text += static_cast<char>('a' + i % 26);
  put("/large.bin", text);
  std::ostringstream body;
  ASSERT_EQ(fetch_url(url("/large.bin"), body), 0);
  EXPECT_EQ(body.str(), text);
}

TEST_F(FetchUrlTest, RedirectIsFollowed) {
  put("/real.json", "real");
  server().redirect("/old.json", url("/real.json"));
  std::ostringstream body;
  EXPECT_EQ(fetch_url(url("/old.json"), body), 0);
  EXPECT_EQ(body.str(), "real");
  EXPECT_EQ(server().request_count("/real.json"), 1);
}

TEST_F(FetchUrlTest, LocalFileUrlIsReadWithoutStatus) {
  put("/local.bin", "local bytes");
  std::ostringstream body;
  EXPECT_EQ(fetch_url("file://" + (root() / "local.bin").string(), body), 0);
  EXPECT_EQ(body.str(), "local bytes");
  EXPECT_EQ(failure_text("file://" + (root() / "absent.bin").string()).rfind(download_failed, 0), 0u);
}

TEST_F(FetchUrlTest, DroppedConnectionRaisesDownloadFailed) {
  put("/drop.json", "{}");
  server().fail_next("/drop.json", 1);
  EXPECT_EQ(failure_text(url("/drop.json")).rfind(download_failed, 0), 0u);
}

TEST(FetchUrlTls, UntrustedCertificateFailsWithDownloadFailed) {
  const auto root = std::filesystem::temp_directory_path();
  test_support::HttpServer server(root, 0, test_support::HttpServer::Scheme::https);
  const std::string text = failure_text(server.url("/anything.json"));
  EXPECT_EQ(text.rfind(download_failed, 0), 0u) << text;
  EXPECT_EQ(server.request_count("/anything.json"), 0);

  // As an include entry the refused document is dropped after its attempts.
  const nlohmann::json builtin = {{"keep", 1}, {"#include", {server.url("/anything.json")}}};
  EXPECT_EQ(resolve_includes(builtin, "", 2), nlohmann::json({{"keep", 1}}));
}

}  // namespace
