// fetch_url against a real loopback server: status results, redirects, local files and TLS.
#include <functional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "config/config_document.hpp"
#include "config/fetch_url.hpp"
#include "config/transfer.hpp"
#include "tests/config/web_fixture.hpp"

namespace {

constexpr const char* download_failed = "Download failed: ";

std::string failure_text(const std::string& url, const FetchOptions& options = {}) {
  std::ostringstream body;
  try {
    fetch_url(url, body, options);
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

TEST_F(FetchUrlTest, LocalFileUrlIsReadWithoutStatusOnlyWhenLocalFilesAreAllowed) {
  put("/local.bin", "local bytes");
  const std::string file_url = "file://" + (root() / "local.bin").string();
  const FetchOptions local{.local_files = true};
  std::ostringstream body;
  EXPECT_EQ(fetch_url(file_url, body, local), 0);
  EXPECT_EQ(body.str(), "local bytes");
  EXPECT_EQ(failure_text("file://" + (root() / "absent.bin").string(), local).rfind(download_failed, 0), 0u);
  EXPECT_EQ(failure_text(file_url), "Download failed: Unsupported protocol");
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

// Servers and URLs that misbehave: each ends in a clear "Download failed: " text instead of a
// hang, a flood of requests, a grown process or a local file read.
struct BadFetchCase {
  std::string name;
  std::function<std::string(WebFixture&)> setup;  // gives the URL to fetch
  FetchOptions options;
  std::string error;
  int requests;  // requests the server saw for /bad; -1 when not counted
};

void PrintTo(const BadFetchCase& c, std::ostream* out) { *out << c.name; }

class FetchUrlRefuses : public WebFixture, public ::testing::WithParamInterface<BadFetchCase> {
 protected:
  int requests(const std::string& path) { return server().request_count(path); }
  ShortTransferLimits m_limits;
};

using Mode = test_support::HttpServer::Misbehaviour;

std::string misbehaving(WebFixture& fixture, Mode mode) {
  fixture.server().misbehave("/bad", mode);
  return fixture.url("/bad");
}

TEST_P(FetchUrlRefuses, WithAClearError) {
  const BadFetchCase& c = GetParam();
  const std::string target = c.setup(*this);
  EXPECT_EQ(failure_text(target, c.options), c.error);
  if (c.requests >= 0) {
    EXPECT_EQ(requests("/bad"), c.requests);
  }
}

const std::string timeout_error = "Download failed: Timeout was reached";
const std::string protocol_error = "Download failed: Unsupported protocol";

INSTANTIATE_TEST_SUITE_P(
    Servers, FetchUrlRefuses,
    ::testing::Values(
        BadFetchCase{"SilentServer", [](WebFixture& f) { return misbehaving(f, Mode::silent); }, {}, timeout_error, 1},
        BadFetchCase{"StallAfterHeaders", [](WebFixture& f) { return misbehaving(f, Mode::stall); }, {}, timeout_error, 1},
        BadFetchCase{"DripWithinTheTimeLimit", [](WebFixture& f) { return misbehaving(f, Mode::drip); },
                     {.time_limit = std::chrono::milliseconds(2500)}, timeout_error, 1},
        BadFetchCase{"HugeBody", [](WebFixture& f) { return misbehaving(f, Mode::huge); }, {},
                     "Download failed: Maximum file size exceeded", 1},
        BadFetchCase{"RedirectLoop",
                     [](WebFixture& f) {
                       f.server().redirect("/bad", f.url("/bad"));
                       return f.url("/bad");
                     },
                     {}, "Download failed: Number of redirects hit maximum amount", 11},
        BadFetchCase{"RedirectToLocalFile",
                     [](WebFixture& f) {
                       f.put("/secret.txt", "secret");
                       f.server().redirect("/bad", "file://" + (f.root() / "secret.txt").string());
                       return f.url("/bad");
                     },
                     {.local_files = true}, protocol_error, 1},
        BadFetchCase{"LocalFileFromTheWeb", [](WebFixture&) { return std::string("file:///etc/passwd"); }, {},
                     protocol_error, -1},
        BadFetchCase{"EndlessLocalFile", [](WebFixture&) { return std::string("file:///dev/zero"); },
                     {.local_files = true}, "Download failed: Maximum file size exceeded", -1},
        BadFetchCase{"OtherProtocol", [](WebFixture& f) { return "dict://127.0.0.1:" + std::to_string(f.server().port()) + "/d"; },
                     {}, protocol_error, -1},
        BadFetchCase{"TlsOnAClosedPort", [](WebFixture&) { return std::string("https://127.0.0.1:1/updater.json"); }, {},
                     "Download failed: Couldn't connect to server", -1}),
    [](const auto& info) { return info.param.name; });

}  // namespace
