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

// Sets the transfer limits for one test and restores those before it after it.
class ScopedTransferLimits {
 public:
  explicit ScopedTransferLimits(const TransferLimits& limits) : m_saved(transfer_limits()) {
    set_transfer_limits(limits);
  }
  ~ScopedTransferLimits() { set_transfer_limits(m_saved); }
  ScopedTransferLimits(const ScopedTransferLimits&) = delete;
  ScopedTransferLimits& operator=(const ScopedTransferLimits&) = delete;

 private:
  TransferLimits m_saved;
};

// Shortens the transfer limits for one test.
class ShortTransferLimits : public ScopedTransferLimits {
 public:
  ShortTransferLimits() : ScopedTransferLimits(short_limits()) {}

 private:
  static TransferLimits short_limits() {
    TransferLimits limits;
    limits.connect_timeout = std::chrono::milliseconds(2000);
    limits.stall_timeout = std::chrono::seconds(1);
    limits.resolution_time_limit = std::chrono::milliseconds(3000);
    return limits;
  }
};

// Gives the resolutions of one test more time than the shipped limit, for tests about bytes rather
// than time (the sanitizer build parses large documents slowly).
class RoomyTransferLimits : public ScopedTransferLimits {
 public:
  RoomyTransferLimits() : ScopedTransferLimits(roomy_limits()) {}

 private:
  static TransferLimits roomy_limits() {
    TransferLimits limits = transfer_limits();
    limits.resolution_time_limit = std::chrono::minutes(5);
    return limits;
  }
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
