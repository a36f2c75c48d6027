#pragma once
// A folder of web documents served by a loopback HTTP server, for the tests that fetch.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "config/transfer.hpp"
#include "tests/support/http_server.hpp"

// Shortens the transfer limits for one test and restores the shipped ones after it.
class ShortTransferLimits {
 public:
  ShortTransferLimits() : m_saved(transfer_limits()) {
    TransferLimits limits;
    limits.connect_timeout = std::chrono::milliseconds(2000);
    limits.stall_timeout = std::chrono::seconds(1);
    limits.resolution_time_limit = std::chrono::milliseconds(3000);
    set_transfer_limits(limits);
  }
  ~ShortTransferLimits() { set_transfer_limits(m_saved); }
  ShortTransferLimits(const ShortTransferLimits&) = delete;
  ShortTransferLimits& operator=(const ShortTransferLimits&) = delete;

 private:
  TransferLimits m_saved;
};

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

 public:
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
