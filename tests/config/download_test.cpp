// Firmware files: MD5 and their transfer from a real loopback HTTP server that answers well or badly.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <utility>
#include <fstream>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/download.hpp"
#include "config/unique_fd.hpp"
#include "tests/config/web_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using Mode = test_support::HttpServer::Misbehaviour;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

template <typename Action>
std::string error_of(Action&& action) {
  try {
    action();
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "no error";
}

class Md5 : public WebFixture {};

TEST_F(Md5, KnownDigestsInLowerCaseAndUnreadableFileRefused) {
  put("/empty.bin", "");
  put("/abc.bin", "abc");
  // Longer than one read block, so the blocks are chained.
  put("/long.bin", std::string(200000, 'a'));
  EXPECT_EQ(md5_of_file(root() / "empty.bin"), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5_of_file(root() / "abc.bin"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(md5_of_file(root() / "long.bin").size(), 32u);
  EXPECT_EQ(error_of([&] { md5_of_file(root() / "absent.bin"); }), "Cannot open file");
  EXPECT_EQ(error_of([&] { md5_of_file(root()); }), "Cannot open file");
}

class Download : public WebFixture {
 protected:
  fs::path target() const { return root() / "a.bin"; }
  // Downloads into a new file at target().
  FetchReply download(const std::string& from, const TransferProgress& progress = {}) {
    const UniqueFd file(::open(target().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!file) throw std::runtime_error("test file");
    return download_file(from, file.get(), progress);
  }
  ShortTransferLimits m_limits;
};

TEST_F(Download, BodyLandsInTheFileWithProgressUpToTheTotal) {
  const std::string firmware(300000, 'f');
  put("/fw/a.bin", firmware);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  const FetchReply reply = download(url("/fw/a.bin"), [&](std::uint64_t received, std::uint64_t total) {
    reports.emplace_back(received, total);
    return true;
  });
  EXPECT_EQ(reply.result, 0);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(read_file(target()), firmware);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), std::make_pair(std::uint64_t{firmware.size()}, std::uint64_t{firmware.size()}));
}

TEST_F(Download, FirmwareLargerThanADocumentIsNotCapped) {
  server().misbehave("/fw/a.bin", Mode::huge);
  EXPECT_EQ(download(url("/fw/a.bin")).result, 0);
  EXPECT_EQ(fs::file_size(target()), 40u << 20);
}

TEST_F(Download, StatusOutsideTheRangeLeavesTheBodyForTheMd5CheckToRefuse) {
  const FetchReply reply = download(url("/fw/missing.bin"));
  EXPECT_EQ(reply.result, 2);
  EXPECT_EQ(reply.status, 404);
  EXPECT_NE(md5_of_file(target()), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST_F(Download, CancelFromTheProgressCallbackRaisesCancelled) {
  server().misbehave("/fw/a.bin", Mode::drip);
  int calls = 0;
  EXPECT_THROW(download(url("/fw/a.bin"), [&](std::uint64_t, std::uint64_t) { return ++calls < 3; }),
               TransferCancelled);
  EXPECT_EQ(calls, 3);
}

struct BadDownloadCase {
  std::string name;
  std::function<std::string(WebFixture&)> setup;  // gives the URL
  std::string error;
};

void PrintTo(const BadDownloadCase& c, std::ostream* out) { *out << c.name; }

class DownloadFails : public Download, public ::testing::WithParamInterface<BadDownloadCase> {};

TEST_P(DownloadFails, WithDownloadFailedAndLibcurlsText) {
  const std::string target_url = GetParam().setup(*this);
  EXPECT_EQ(error_of([&] { download(target_url); }), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, DownloadFails,
    ::testing::Values(
        BadDownloadCase{"ConnectionDroppedMidBody",
                        [](WebFixture& f) {
                          f.server().misbehave("/fw/a.bin", Mode::cut);
                          return f.url("/fw/a.bin");
                        },
                        "Download failed: Transferred a partial file"},
        BadDownloadCase{"SilentServer",
                        [](WebFixture& f) {
                          f.server().misbehave("/fw/a.bin", Mode::silent);
                          return f.url("/fw/a.bin");
                        },
                        "Download failed: Timeout was reached"},
        BadDownloadCase{"RedirectToLocalFile",
                        [](WebFixture& f) {
                          f.put("/secret.bin", "secret");
                          f.server().redirect("/fw/a.bin", "file://" + (f.root() / "secret.bin").string());
                          return f.url("/fw/a.bin");
                        },
                        "Download failed: Unsupported protocol"},
        BadDownloadCase{"LocalFileUrl", [](WebFixture&) { return std::string("file:///etc/passwd"); },
                        "Download failed: Unsupported protocol"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
