#pragma once
// A folder of web documents served by a loopback HTTP server, for the tests that fetch.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/http_server.hpp"

class WebFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvex-web-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    m_root = pattern;
    m_server = std::make_unique<test_support::HttpServer>(m_root);
  }

  void TearDown() override {
    m_server.reset();
    std::filesystem::remove_all(m_root);
  }

  // Writes a document below the served root; path begins with "/".
  void put(const std::string& path, const std::string& text) {
    const auto file = m_root / path.substr(1);
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }

  std::string url(const std::string& path) const { return m_server->url(path); }
  test_support::HttpServer& server() { return *m_server; }
  const std::filesystem::path& root() const { return m_root; }

 private:
  std::filesystem::path m_root;
  std::unique_ptr<test_support::HttpServer> m_server;
};
