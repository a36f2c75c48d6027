// The firmware fetch against a loopback HTTP server: ticked files downloaded into the cache once and
// reused while their MD5 matches, "file://" files used in place, and every way a file fails to
// verify, to download or to stay in the cache.
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/download.hpp"
#include "config/transfer.hpp"
#include "tests/support/http_server.hpp"
#include "update/firmware_fetch.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const std::string firmware_text = "firmware image of the main controller\n";
const std::string other_text = "another image\n";

std::atomic<int> folder_counter{0};

class FirmwareFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() /
           ("korvex-fetch-" + std::to_string(::getpid()) + "-" + std::to_string(folder_counter++));
    fs::remove_all(root);
    write(root / "www" / "fw" / "main.bin", firmware_text);
    write(root / "www" / "fw" / "other.bin", other_text);
    fs::create_directories(cache());
    main_md5 = md5_of_file(root / "www" / "fw" / "main.bin");
    other_md5 = md5_of_file(root / "www" / "fw" / "other.bin");
    server = std::make_unique<test_support::HttpServer>(root / "www");
  }

  void TearDown() override {
    server.reset();
    fs::remove_all(root);
  }

  static void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  // The device's install package with these files as component "main".
  void offer(const std::vector<json>& files) {
    device = {{"model", "DX-200"}, {"install", {{"version", "1.3.0"}, {"components", {{"main", files}}}}}};
  }

  static json entry(const std::string& url, const std::string& md5) {
    return {{"file", url}, {"md5", md5}, {"connection", "uart-cli"}};
  }

  std::uint64_t fetch(const std::vector<bool>& ticked, const FetchProgress& progress = {}) {
    return fetch_selected_files(device, ticked, cache(), progress);
  }

  const json& file(std::size_t index) const { return device["install"]["components"]["main"][index]; }
  fs::path cache() const { return root / "tmp"; }
  fs::path cached(const std::string& path) const { return cache() / path; }

  fs::path root;
  std::string main_md5;
  std::string other_md5;
  std::unique_ptr<test_support::HttpServer> server;
  json device;
};

TEST_F(FirmwareFetch, TickedFilesAreFetchedOnceVerifiedAndGetTheirLocalPath) {
  offer({entry(server->url("/fw/main.bin"), main_md5), entry(server->url("/fw/other.bin"), other_md5),
         entry(server->url("/fw/main.bin?v=2#top"), main_md5)});
  std::vector<std::string> started;
  EXPECT_EQ(fetch({true, false, true},
                  [&](const std::string& url, std::uint64_t received, std::uint64_t) {
                    if (received == 0 && (started.empty() || started.back() != url)) started.push_back(url);
                    return true;
                  }),
            2u);

  EXPECT_EQ(file(0)["update"], true);
  EXPECT_EQ(file(0)["local_path"], cached("fw/main.bin").string());
  EXPECT_EQ(file(1)["update"], false);
  EXPECT_FALSE(file(1).contains("local_path"));
  EXPECT_EQ(file(2)["local_path"], cached("fw/main.bin").string());
  EXPECT_EQ(md5_of_file(cached("fw/main.bin")), main_md5);
  EXPECT_EQ(server->request_count("/fw/main.bin"), 1) << "the third entry takes the verified copy";
  EXPECT_EQ(server->request_count("/fw/other.bin"), 0);
  EXPECT_EQ(started, std::vector<std::string>{server->url("/fw/main.bin")}) << "progress for the one download";
}

TEST_F(FirmwareFetch, VerifiedCopyIsReusedByALaterFetch) {
  offer({entry(server->url("/fw/main.bin"), main_md5)});
  ASSERT_EQ(fetch({true}), 1u);
  offer({entry(server->url("/fw/main.bin"), main_md5)});
  ASSERT_EQ(fetch({true}), 1u);
  EXPECT_EQ(server->request_count("/fw/main.bin"), 1);
}

TEST_F(FirmwareFetch, StaleCachedCopyIsFetchedAgain) {
  write(cached("fw/main.bin"), "stale");
  offer({entry(server->url("/fw/main.bin"), main_md5)});
  EXPECT_EQ(fetch({true}), 1u);
  EXPECT_EQ(server->request_count("/fw/main.bin"), 1);
  EXPECT_EQ(md5_of_file(cached("fw/main.bin")), main_md5);
}

TEST_F(FirmwareFetch, LocalFileIsUsedInPlace) {
  const fs::path local = root / "www" / "fw" / "main.bin";
  offer({entry("file://" + local.string(), main_md5)});
  EXPECT_EQ(fetch({true}), 1u);
  // The URL's path with its extra leading slashes, which name the same file.
  EXPECT_EQ(file(0)["local_path"], "//" + local.string());
  EXPECT_TRUE(fs::equivalent(file(0)["local_path"].get<std::string>(), local));
  EXPECT_FALSE(fs::exists(cached("fw/main.bin")));
}

TEST_F(FirmwareFetch, RowsPastTheTicksAreNotTicked) {
  offer({entry(server->url("/fw/main.bin"), main_md5), entry(server->url("/fw/other.bin"), other_md5)});
  EXPECT_EQ(fetch({true}), 1u);
  EXPECT_EQ(file(1)["update"], false);
  EXPECT_EQ(fetch({}), 0u);
}

struct FailureCase {
  std::string name;
  std::string path;   // on the server; "file://" for the served file in place, or a whole file URL
  std::string md5;    // "" for none; "MAIN" for the right digest, "UPPER" for it in upper case
  std::string error;  // the start of the error text
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class FirmwareFetchFails : public FirmwareFetch, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FirmwareFetchFails, WithTheTextOfTheFailure) {
  const auto& c = GetParam();
  std::string md5 = c.md5 == "MAIN" ? main_md5 : c.md5;
  if (c.md5 == "UPPER") {
    md5 = main_md5;
    for (char& ch : md5) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  }
  server->respond_status("/fw/gone.bin", 404);
  server->misbehave("/fw/cut.bin", test_support::HttpServer::Misbehaviour::cut);
  std::string url = server->url(c.path);
  if (c.path == "file://") url = c.path + (root / "www" / "fw" / "main.bin").string();
  if (c.path.starts_with("file:///")) url = c.path;
  // A good file first: it keeps its local path when the second fails.
  offer({entry(server->url("/fw/other.bin"), other_md5), entry(url, md5)});
  try {
    fetch({true, true});
    ADD_FAILURE() << "no error";
  } catch (const std::exception& error) {
    EXPECT_EQ(std::string(error.what()).rfind(c.error, 0), 0u) << error.what();
  }
  EXPECT_TRUE(file(0).contains("local_path"));
  EXPECT_FALSE(file(1).contains("local_path"));
  EXPECT_FALSE(fs::exists(root / "escaped.bin"));
}

INSTANTIATE_TEST_SUITE_P(
    Failures, FirmwareFetchFails,
    ::testing::Values(FailureCase{"NotFound", "/fw/gone.bin", "MAIN", "md5 verification error after download"},
                      FailureCase{"DroppedMidBody", "/fw/cut.bin", "MAIN", "Download failed: "},
                      FailureCase{"WrongDigestAfterDownload", "/fw/main.bin", "0123456789abcdef0123456789abcdef",
                                  "md5 verification error after download"},
                      FailureCase{"UpperCaseDigestNeverVerifies", "/fw/main.bin", "UPPER",
                                  "md5 verification error after download"},
                      FailureCase{"MissingDigestNeverVerifies", "/fw/main.bin", "", "md5 verification error after download"},
                      FailureCase{"LocalFileWithWrongDigest", "file://", "0123", "md5 verification error"},
                      FailureCase{"AbsentLocalFile", "file:///absent/main.bin", "MAIN", "Cannot open file"},
                      FailureCase{"PathLeavingTheCache", "/fw/../../escaped.bin", "MAIN", "The download URL "},
                      FailureCase{"EncodedPathLeavingTheCache", "/fw/%2e%2e/%2E%2E/escaped.bin", "MAIN",
                                  "The download URL "}),
    [](const auto& info) { return info.param.name; });

TEST_F(FirmwareFetch, CancelBeforeTheTransferFetchesNothing) {
  offer({entry(server->url("/fw/main.bin"), main_md5)});
  EXPECT_THROW(fetch({true}, [](const std::string&, std::uint64_t, std::uint64_t) { return false; }), TransferCancelled);
  EXPECT_EQ(server->request_count("/fw/main.bin"), 0);
  EXPECT_FALSE(file(0).contains("local_path"));
}

TEST_F(FirmwareFetch, CancelDuringTheTransferStopsIt) {
  server->misbehave("/fw/main.bin", test_support::HttpServer::Misbehaviour::drip);
  offer({entry(server->url("/fw/main.bin"), main_md5)});
  // The first byte of the slow body cancels.
  try {
    fetch({true}, [](const std::string&, std::uint64_t received, std::uint64_t) { return received == 0; });
    ADD_FAILURE() << "no error";
  } catch (const TransferCancelled& error) {
    EXPECT_STREQ(error.what(), "Download cancelled");
  }
  EXPECT_FALSE(file(0).contains("local_path"));
}

}  // namespace
