// The firmware fetch against a loopback HTTP server: ticked files downloaded into the cache once and
// reused while their MD5 and SHA-256 match, "file://" files used in place, and every way a file fails to
// verify, to download or to stay in the cache.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/download.hpp"
#include "config/signature.hpp"
#include "config/transfer.hpp"
#include "config/unique_fd.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/test_signing_key.hpp"
#include "update/firmware_fetch.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Drives fetch_selected_files against files served from a temporary folder and checks what it
// leaves behind: the marks in the device document, the files in the cache and the number of
// requests the server saw. Each test calls offer to build the document, then fetch, which opens
// the cache and passes on the ticks; "update" and "local_path" then appear in the same document
// and are read back through file. The parameterised suite runs a good file followed by a failing
// one through the same path. The catalogue key is state outside the fixture, so TearDown clears
// it.
const std::string firmware_text = "firmware image of the main controller\n";
const std::string other_text = "another image\n";

std::atomic<int> fetch_folder_counter{0};

class FirmwareFetch : public ::testing::Test {
 protected:
  // The served files must exist before their digests are taken, and the server must be up before a
  // test asks it for a URL. The digests come from the files themselves, so the texts can change
  // freely.
  void SetUp() override {
    root = fs::temp_directory_path() /
           ("korvex-fetch-" + std::to_string(::getpid()) + "-" + std::to_string(fetch_folder_counter++));
    fs::remove_all(root);
    write(root / "www" / "fw" / "main.bin", firmware_text);
    write(root / "www" / "fw" / "other.bin", other_text);
    fs::create_directories(cache());
    main_md5 = md5_of_file(root / "www" / "fw" / "main.bin");
    other_md5 = md5_of_file(root / "www" / "fw" / "other.bin");
    main_sha256 = sha256_of(root / "www" / "fw" / "main.bin");
    server = std::make_unique<test_support::HttpServer>(root / "www");
  }

  // GoogleTest calls this even after a failed assertion, so a key set by one test cannot make the
  // next refuse its entries with MD5 alone. The server stops before its folder is deleted.
  void TearDown() override {
    set_catalogue_key(std::nullopt);
    server.reset();
    fs::remove_all(root);
  }

  // digests_of_descriptor reads from an open descriptor, not from a path, so the file is opened
  // here first.
  static std::string sha256_of(const fs::path& path) {
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return digests_of_descriptor(file.get()).sha256;
  }

  // Creates the parent folders as well, so tests can use it for served files and for planting a
  // copy in the cache.
  static void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  // The device's install package with these files as component "main".
  void offer(const std::vector<json>& files) {
    // Assigns a new document, which drops the "update" and "local_path" marks of an earlier fetch.
    // A test that offers the same file twice relies on that.
    device = {{"model", "DX-200"}, {"install", {{"version", "1.3.0"}, {"components", {{"main", files}}}}}};
  }

  // Keeps "md5" even when the digest is an empty string, which is a different case from an entry
  // without the member.
  static json entry(const std::string& url, const std::string& md5) {
    return {{"file", url}, {"md5", md5}, {"connection", "uart-cli"}};
  }
  // An entry with "sha256" and, unless nullopt, "md5".
  static json entry(const std::string& url, const std::optional<std::string>& md5, const std::string& sha256) {
    json result = {{"file", url}, {"sha256", sha256}, {"connection", "uart-cli"}};
    if (md5) result["md5"] = *md5;
    return result;
  }

  // Opens the cache anew on each call, so whatever a second fetch reuses it must have found on
  // disk. The result counts the ticked files that are ready, whether downloaded, reused or local.
  std::uint64_t fetch(const std::vector<bool>& ticked, const FetchProgress& progress = {}) {
    DownloadCache files(cache());
    return fetch_selected_files(device, ticked, files, progress);
  }

  // Refers into the live document, so it shows the marks of the last fetch and is invalid once
  // offer replaces the document. On a const json operator[] inserts nothing: the index must exist,
  // and a member that may be absent is tested with contains first.
  const json& file(std::size_t index) const { return device["install"]["components"]["main"][index]; }
  // A sibling of "www", so a cache file that climbed out of its folder would land in the root,
  // where the failure tests look for it.
  fs::path cache() const { return root / "tmp"; }
  // The cache file of the server's path.
  fs::path cached(const std::string& path) const { return cache() / cache_file_name(server->url("/" + path)); }

  fs::path root;
  std::string main_md5;
  std::string other_md5;
  std::string main_sha256;
  std::unique_ptr<test_support::HttpServer> server;
  json device;
};

TEST_F(FirmwareFetch, TickedFilesAreFetchedOnceVerifiedAndGetTheirLocalPath) {
  offer({entry(server->url("/fw/main.bin"), main_md5), entry(server->url("/fw/other.bin"), other_md5),
         entry(server->url("/fw/main.bin?v=2#top"), main_md5)});
  std::vector<std::string> started;
  EXPECT_EQ(fetch({true, false, true},
                  [&](const FetchStep& step) {
                    // Progress may report zero bytes more than once for one file, so a URL is
                    // noted just when it differs from the last one.
                    if (step.received == 0 && (started.empty() || started.back() != step.url)) {
                      started.push_back(step.url);
                      // Three files are offered and two are ticked; the step counts the ticked
                      // ones.
                      EXPECT_EQ(step.files, 2u);
                    }
                    // True lets the transfer go on; false cancels it, as the last two tests show.
                    return true;
                  }),
            2u);

  EXPECT_EQ(file(0)["update"], true);
  EXPECT_EQ(file(0)["local_path"], cached("fw/main.bin").string());
  // An unticked file is marked too, with false, but gets no path.
  EXPECT_EQ(file(1)["update"], false);
  EXPECT_FALSE(file(1).contains("local_path"));
  // Another query is another file, fetched on its own; the fragment is no part of it.
  EXPECT_EQ(file(2)["local_path"], (cache() / cache_file_name(server->url("/fw/main.bin?v=2"))).string());
  EXPECT_EQ(md5_of_file(cached("fw/main.bin")), main_md5);
  // The server counts by path without the query, so the plain URL and the one with ?v=2 add up to
  // two.
  EXPECT_EQ(server->request_count("/fw/main.bin"), 2);
  EXPECT_EQ(server->request_count("/fw/other.bin"), 0);
  // Progress names the URL as the entry gives it, fragment included, although the cache name
  // leaves the fragment out.
  EXPECT_EQ(started, (std::vector<std::string>{server->url("/fw/main.bin"), server->url("/fw/main.bin?v=2#top")}));
}

TEST_F(FirmwareFetch, VerifiedCopyIsReusedByALaterFetch) {
  offer({entry(server->url("/fw/main.bin"), main_md5)});
  ASSERT_EQ(fetch({true}), 1u);
  // A fresh document without a local path, so the second fetch can learn of the copy from the
  // cache folder alone.
  offer({entry(server->url("/fw/main.bin"), main_md5)});
  // Still 1, though nothing is downloaded: the result counts files, not transfers.
  ASSERT_EQ(fetch({true}), 1u);
  EXPECT_EQ(server->request_count("/fw/main.bin"), 1);
}

TEST_F(FirmwareFetch, StaleCachedCopyIsFetchedAgain) {
  // Planted under the very name the fetch will look up, so that the digest alone decides against
  // it.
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
  // equivalent compares the files and not the spelling, so the doubled slashes make no difference.
  EXPECT_TRUE(fs::equivalent(file(0)["local_path"].get<std::string>(), local));
  EXPECT_FALSE(fs::exists(cached("fw/main.bin")));
}

TEST_F(FirmwareFetch, RowsPastTheTicksAreNotTicked) {
  offer({entry(server->url("/fw/main.bin"), main_md5), entry(server->url("/fw/other.bin"), other_md5)});
  // One tick for two files: the second counts as not ticked. With an empty list below, nothing is
  // fetched and the result is 0.
  EXPECT_EQ(fetch({true}), 1u);
  EXPECT_EQ(file(1)["update"], false);
  EXPECT_EQ(fetch({}), 0u);
}

struct FailureCase {
  // Becomes the end of the test's name, so it may hold letters and digits but no blanks or dashes.
  std::string name;
  std::string path;   // on the server; "file://" for the served file in place, or a whole file URL
  std::string md5;    // "" for none; "MAIN" for the right digest, "UPPER" for it in upper case, "NONE": no member
  std::string error;  // the start of the error text
  std::optional<std::string> sha256 = std::nullopt;  // "sha256" as md5 is given; nullopt: no member
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

// Takes the server, the cache and the helpers from FirmwareFetch and adds the parameter.
class FirmwareFetchFails : public FirmwareFetch, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FirmwareFetchFails, WithTheTextOfTheFailure) {
  const auto& c = GetParam();
  // Turns the keywords of a case into a digest and passes other text through unchanged, "NONE"
  // included; that member is erased further down.
  const auto digest = [](const std::string& given, const std::string& right) {
    if (given == "MAIN") return right;
    if (given != "UPPER") return given;
    std::string upper = right;
    // toupper is undefined for negative values, which a plain char can hold, hence the cast.
    // Digits stay as they are, so just the letters a to f of the digest change.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return upper;
  };
  // Both paths are set up for every case; a case that requests neither is not affected.
  server->respond_status("/fw/gone.bin", 404);
  server->misbehave("/fw/cut.bin", test_support::HttpServer::Misbehaviour::cut);
  std::string url = server->url(c.path);
  if (c.path == "file://") url = c.path + (root / "www" / "fw" / "main.bin").string();
  if (c.path.starts_with("file:///")) url = c.path;
  // A good file first: it keeps its local path when the second fails.
  json second = entry(url, digest(c.md5, main_md5));
  if (c.sha256) second["sha256"] = digest(*c.sha256, main_sha256);
  if (c.md5 == "NONE") second.erase("md5");
  offer({entry(server->url("/fw/other.bin"), other_md5), second});
  try {
    fetch({true, true});
    // Records a failure without throwing, so it does not end up in the handler below.
    ADD_FAILURE() << "no error";
  } catch (const std::exception& error) {
    // rfind with position 0 can match at the start alone, so this is a prefix test; "Download
    // failed: " matches whatever reason follows it.
    EXPECT_EQ(std::string(error.what()).rfind(c.error, 0), 0u) << error.what();
  }
  // Files are handled in order and the marks are made as they succeed, so the failure of the
  // second does not undo the first.
  EXPECT_TRUE(file(0).contains("local_path"));
  EXPECT_FALSE(file(1).contains("local_path"));
  // Joined to the cache folder unchanged, /fw/../../escaped.bin would lead here: "tmp/fw", then up
  // twice to the root.
  EXPECT_FALSE(fs::exists(root / "escaped.bin"));
}

// A 404 is no transfer error: it ends at the digest check, while a connection cut in mid-body
// reports "Download failed: ". Digests compare case by case, so upper case does not match. If an
// entry has both digests, both must match, and SHA-256 is named when both are wrong. With "sha256"
// present "md5" may be missing, but a wrong "md5" still refuses the file.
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
                      // Names that climb stay one file name inside the cache folder.
                      FailureCase{"PathLeavingTheCache", "/fw/../../escaped.bin", "MAIN",
                                  "md5 verification error after download"},
                      FailureCase{"EncodedPathLeavingTheCache", "/fw/%2e%2e/%2E%2E/escaped.bin", "MAIN",
                                  "md5 verification error after download"},
                      FailureCase{"NoFileName", "/fw/", "MAIN", "The download URL "},
                      FailureCase{"WrongSha256AfterDownload", "/fw/main.bin", "MAIN",
                                  "sha256 verification error after download", std::string(64, '0')},
                      FailureCase{"WrongSha256WithoutMd5", "/fw/main.bin", "NONE",
                                  "sha256 verification error after download", std::string(64, '0')},
                      FailureCase{"BothDigestsWrongNamesSha256", "/fw/main.bin", "0123",
                                  "sha256 verification error after download", "0123"},
                      FailureCase{"RightSha256WrongMd5", "/fw/main.bin", "0123", "md5 verification error after download",
                                  "MAIN"},
                      FailureCase{"UpperCaseSha256NeverVerifies", "/fw/main.bin", "NONE",
                                  "sha256 verification error after download", "UPPER"},
                      FailureCase{"LocalFileWithWrongSha256", "file://", "MAIN", "sha256 verification error",
                                  std::string(64, 'f')}),
    [](const auto& info) { return info.param.name; });

TEST_F(FirmwareFetch, Sha256AloneOrBesideMd5VerifiesAndKeepsTheCachedCopy) {
  offer({entry(server->url("/fw/main.bin"), std::nullopt, main_sha256)});
  ASSERT_EQ(fetch({true}), 1u);
  // The copy fetched by SHA-256 alone also satisfies an entry with both digests, so the count
  // below stays at one.
  offer({entry(server->url("/fw/main.bin"), main_md5, main_sha256)});
  ASSERT_EQ(fetch({true}), 1u);
  EXPECT_EQ(server->request_count("/fw/main.bin"), 1);
  EXPECT_NO_THROW(verify_local_file(cached("fw/main.bin"), file(0)));
  // A cached copy whose SHA-256 no longer matches is fetched again.
  offer({entry(server->url("/fw/main.bin"), main_md5, std::string(64, '0'))});
  // The copy fails the new digest, the server is asked again, and its unchanged file fails in the
  // same way.
  EXPECT_THROW(fetch({true}), std::runtime_error);
  EXPECT_EQ(server->request_count("/fw/main.bin"), 2);
  EXPECT_FALSE(file(0).contains("local_path"));
  // A download takes the cached copy's place just after it has passed, so the earlier bytes are
  // still there.
  EXPECT_EQ(sha256_of(cached("fw/main.bin")), main_sha256) << "the refused download replaced nothing";
}

TEST_F(FirmwareFetch, BuildWithACatalogueKeyTakesOnlyEntriesWithSha256) {
  const std::string refused_text = "The catalogue gives no \"sha256\" for " + server->url("/fw/other.bin") +
                                   "; this updater installs only files whose SHA-256 its signed catalogue names";
  // Without a key the entry with MD5 alone is taken as before.
  offer({entry(server->url("/fw/other.bin"), other_md5)});
  // Leaves a copy with the right MD5 in the cache, which the later steps must refuse all the same.
  ASSERT_EQ(fetch({true}), 1u);

  // From here on an entry needs "sha256". The setting lasts until TearDown clears it.
  set_catalogue_key(CatalogueKey(test_support::TestSigningKey().public_pem()));
  offer({entry(server->url("/fw/main.bin"), std::nullopt, main_sha256), entry(server->url("/fw/other.bin"), other_md5)});
  try {
    fetch({true, true});
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(error.what(), refused_text);
  }
  // The entry with SHA-256 alone came first and was accepted before the second one was refused.
  EXPECT_TRUE(file(0).contains("local_path"));
  EXPECT_FALSE(file(1).contains("local_path"));
  // The refusal comes before any request, and the copy already in the cache does not get round it.
  EXPECT_EQ(server->request_count("/fw/other.bin"), 1) << "only the download made before the key";
  // Nor is the file flashed that a build without a key fetched for it.
  try {
    // The check of a local file applies the same rule with the same text, even though the MD5 of
    // this file is right.
    verify_local_file(cached("fw/other.bin"), entry(server->url("/fw/other.bin"), other_md5));
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(error.what(), refused_text);
  }
}

TEST_F(FirmwareFetch, CancelBeforeTheTransferFetchesNothing) {
  offer({entry(server->url("/fw/main.bin"), main_md5)});
  EXPECT_THROW(fetch({true}, [](const FetchStep&) { return false; }), TransferCancelled);
  // The callback is asked before the request goes out, so a refusal at that point leaves the
  // server untouched.
  EXPECT_EQ(server->request_count("/fw/main.bin"), 0);
  EXPECT_FALSE(file(0).contains("local_path"));
}

TEST_F(FirmwareFetch, CancelDuringTheTransferStopsIt) {
  // The slow body gives the callback a chance to run between the first bytes and the last.
  server->misbehave("/fw/main.bin", test_support::HttpServer::Misbehaviour::drip);
  offer({entry(server->url("/fw/main.bin"), main_md5)});
  // The first byte of the slow body cancels.
  try {
    // Steps that report zero bytes continue; the first one with a byte received returns false and
    // stops the transfer.
    fetch({true}, [](const FetchStep& step) { return step.received == 0; });
    ADD_FAILURE() << "no error";
  } catch (const TransferCancelled& error) {
    EXPECT_STREQ(error.what(), "Download cancelled");
  }
  EXPECT_FALSE(file(0).contains("local_path"));
  EXPECT_FALSE(fs::exists(cached("fw/main.bin")));
  // SetUp created the folder, so it exists here whatever the fetch did. Empty means that neither
  // the final file nor a temporary one remains.
  EXPECT_TRUE(fs::is_empty(cache())) << "the partial download is gone";
}

}  // namespace
