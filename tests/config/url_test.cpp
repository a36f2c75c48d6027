// URL helpers: the rules as tables, and agreement with the regular expressions that define them.
#include <random>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "config/url.hpp"

namespace {

TEST(UrlHelpers, AbsoluteMeansSchemeOrNetworkPath) {
  struct Case {
    std::string url;
    bool absolute;
  };
  const Case cases[] = {
      {"https://server/x", true}, {"file:///tmp/f", true}, {"//server/x", true}, {"a+b-c.d:rest", true},
      {"C:\\file", true}, {"ab:", true}, {"/sub/b.json", false}, {"/", false}, {"", false},
      {"sub/b.json", false}, {"1http://x", false}, {"a_b:c", false}, {"-a:", false}, {"\xc3\xa9:", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(url_is_absolute(c.url), c.absolute);
  }
}

TEST(UrlHelpers, DirectoryFileNameAndPath) {
  struct Case {
    std::string url;
    std::string directory;
    std::string file_name;
    std::string path;
  };
  const Case cases[] = {
      {"https://server/d/x.json?v=1#top", "https://server/d", "x.json", "/d/x.json?v=1#top"},
      {"https://server/downloads/updater.json", "https://server/downloads", "updater.json", "/downloads/updater.json"},
      {"https://server/a/", "https://server", "", "/a/"},
      {"https://server", "https:/", "server", "/"},
      {"HTTP://Server/X", "HTTP://Server", "X", "/X"},
      {"f.bin", "", "f.bin", "/"},
      {"/f.bin", "", "f.bin", "/f.bin"},
      {"/", "", "", "/"},
      {"", "", "", ""},
      {"https://s/d/f.bin#a/b", "https://s/d", "f.bin", "/d/f.bin#a/b"},
      {"a/b?c/d", "a", "b", "/b?c/d"},
      {"ftp://h/x", "ftp://h", "x", "//h/x"},
      {"http:///x", "http://", "x", "///x"},
      {"file:///tmp/a.bin", "file:///tmp", "a.bin", "///tmp/a.bin"},
      {"http://h/a\nb", "http://h", "a\nb", "http://h/a\nb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(url_directory(c.url), c.directory);
    EXPECT_EQ(url_file_name(c.url), c.file_name);
    EXPECT_EQ(url_path(c.url), c.path);
  }
}

TEST(UrlHelpers, PagesLoadOnlyWebAndEmbeddedResources) {
  struct Case {
    std::string url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://downloads.example/logo.png", true},
      {"HTTP://host/style.css", true},
      {"data:image/png;base64,iVBORw0KGgo=", true},
      {"DATA:image/svg+xml,<svg xmlns='http://www.w3.org/2000/svg'/>", true},
      {"file:///etc/hostname", false},
      {"FILE:/etc/hostname", false},
      {"/etc/hostname", false},
      {"logo.png", false},
      {"../../etc/passwd", false},
      {"//host/logo.png", false},
      {"memory:logo.png", false},
      {"ftp://host/logo.png", false},
      {"http://host/a.zip#zip:logo.png", false},
      {"http://host/x#file:/etc/hostname", false},
      {"data:text/plain,a#file:/etc/hostname", false},
      {" http://host/logo.png", false},
      {"http://host/lo\ngo.png", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(url_may_be_loaded_by_page(c.url), c.allowed);
  }
}

// The defining expressions, applied with the standard library's engine to short texts.
bool absolute_by_regex(const std::string& url) {
  static const std::regex scheme("^[A-Za-z][A-Za-z0-9+\\-.]*:", std::regex::ECMAScript);
  return (url.size() >= 2 && url.compare(0, 2, "//") == 0) || std::regex_search(url, scheme);
}

std::string path_by_regex(const std::string& url) {
  static const std::regex form("^(?:https?://)?[^/]+(/.*)?$", std::regex::ECMAScript | std::regex::icase);
  std::smatch match;
  if (!std::regex_match(url, match, form)) return url;
  return match[1].matched ? match[1].str() : "/";
}

TEST(UrlHelpers, HostAsTheUserReadsIt) {
  struct Case {
    std::string url;
    std::string host;
  };
  const Case cases[] = {
      {"https://downloads.example.com/downloads/updater.json", "downloads.example.com"},
      {"http://admin:secret@127.0.0.1:8080/x.json?a=b", "127.0.0.1"},
      {"https://[::1]:443/x", "[::1]"},
      {"file:///tmp/updater.json", ""},
      {"/relative/only.json", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(url_host(c.url), c.host);
  }
}

TEST(UrlHelpers, AgreeWithTheirRegularExpressions) {
  const std::string alphabet = "hHtTpPsS:/\n\r.-+a1?#_\x80";
  std::mt19937 random(20261215);
  std::uniform_int_distribution<std::size_t> length(0, 10);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  const std::string prefixes[] = {"", "http://", "https://", "HTTPS://", "hTtP:/"};
  for (int i = 0; i < 20000; ++i) {
    std::string url = prefixes[i % 5];
    for (std::size_t n = length(random); n > 0; --n) url += alphabet[pick(random)];
    SCOPED_TRACE(url);
    ASSERT_EQ(url_is_absolute(url), absolute_by_regex(url));
    ASSERT_EQ(url_path(url), path_by_regex(url));
  }
}

TEST(UrlHelpers, LongTextsNeedNoDeepStack) {
  const std::string host(1 << 20, 'a');
  EXPECT_EQ(url_path("https://" + host + "/f.bin"), "/f.bin");
  EXPECT_EQ(url_path("https://h/" + host), "/" + host);
  EXPECT_FALSE(url_is_absolute(host));
  EXPECT_TRUE(url_is_absolute(host + ":"));
}

}  // namespace
