// The loopback server fixture itself: a fixed port can be taken again right after a server on it
// stopped (the program's built-in include URL names a fixed port).
#include <sstream>

#include <gtest/gtest.h>

#include "config/fetch_url.hpp"
#include "tests/config/web_fixture.hpp"

namespace {

class HttpServerFixture : public WebFixture {};

TEST_F(HttpServerFixture, FixedPortIsServedAgainAfterARestart) {
  put("/f.txt", "content");
  int port = 0;
  {
    test_support::HttpServer first(root());
    port = first.port();
    std::ostringstream body;
    ASSERT_EQ(fetch_url(first.url("/f.txt"), body), 0);
  }
  test_support::HttpServer second(root(), port);
  EXPECT_EQ(second.port(), port);
  std::ostringstream body;
  EXPECT_EQ(fetch_url(second.url("/f.txt?x=1"), body), 0);
  EXPECT_EQ(body.str(), "content");
  EXPECT_EQ(second.request_count("/f.txt"), 1);
}

}  // namespace
