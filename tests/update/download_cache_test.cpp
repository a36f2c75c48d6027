// The user's download cache: one file per URL, a folder nobody else can change, and the file a
// flasher gets is the one whose MD5 was checked.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/download.hpp"
#include "flashers/dummy_flasher.hpp"
#include "tests/support/another_user.hpp"
#include "tests/support/http_server.hpp"
#include "update/download_cache.hpp"
#include "update/firmware_fetch.hpp"
#include "update/update_run.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Follows a firmware file from its URL to the flasher: how the URL becomes a cache file name,
// which folder holds the cache and in what state it may be opened, and which bytes an update run
// finally flashes. The first tests call cache_file_name, default_cache_dir and DownloadCache
// directly, in scratch folders where they need one. CachedUpdate joins the steps through one
// shared device document: offer fills it, fetch_selected_files adds "local_path" to its entries,
// and run_update works from them, so offer comes before the fetch and the fetch before the run.
std::atomic<int> cache_folder_counter{0};

// An ofstream makes no folders, so the parents come first. The stream is a temporary that closes
// at the end of its statement, so the bytes are in the file on return.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Turns an exception into its text so that a test can compare it; "no error" makes a missing
// exception show up in the failed comparison. Exceptions not derived from std::exception pass
// through.
std::string error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "no error";
}

// A folder of its own below the temporary directory, removed with the object.
struct Scratch {
  // The process id keeps test programs that run at once apart, the counter keeps objects within
  // one program apart: process 4711 gets korvex-cache-4711-0, then korvex-cache-4711-1.
  Scratch() : root(fs::temp_directory_path() / ("korvex-cache-" + std::to_string(::getpid()) + "-" +
                                               std::to_string(cache_folder_counter++))) {
    // A killed run never reaches the destructor, and process ids come round again, so a leftover
    // folder of the same name is cleared first.
    fs::remove_all(root);
    fs::create_directories(root);
  }
  ~Scratch() { fs::remove_all(root); }
  fs::path root;
};

TEST(CacheFileName, EveryDistinctUrlHasItsOwnRecognisableFlatName) {
  // Against the first URL the next three change just the host, the port or the scheme; two differ
  // in their query alone, and the last ends in the same x.bin below a climbing path.
  const std::vector<std::string> urls = {
      "https://a.example/fw/x.bin",         "https://b.example/fw/x.bin", "https://a.example:8443/fw/x.bin",
      "http://a.example/fw/x.bin",          "https://a.example/get?id=1", "https://a.example/get?id=2",
      "https://a.example/fw/../../etc/x.bin"};
  std::set<std::string> names;
  for (const std::string& url : urls) {
    const std::string name = cache_file_name(url);
    // Without a slash the name stays directly in the cache folder; without a leading dot it can be
    // neither ".." nor a hidden file.
    EXPECT_EQ(name.find('/'), std::string::npos) << url;
    EXPECT_NE(name.front(), '.') << url;
    names.insert(name);
  }
  // The set merges equal names, so seven entries for seven URLs prove that no two collide.
  EXPECT_EQ(names.size(), urls.size());
  const std::string name = cache_file_name("https://a.example/fw/x.bin");
  EXPECT_TRUE(name.starts_with("x-")) << name;
  EXPECT_TRUE(name.ends_with(".bin")) << name;
  EXPECT_EQ(cache_file_name("https://a.example/fw/x.bin#top"), name) << "no server sees the fragment";
  EXPECT_TRUE(cache_file_name("https://s/get?id=1").starts_with("get-"));
  // Each character outside the accepted ones becomes one underscore: the blank gives "a_b", then
  // ";$(" gives three, and ")" the last one before the dash.
  EXPECT_TRUE(cache_file_name("https://s/fw/a b;$(x).bin").starts_with("a_b___x_-"));
  // A 500-letter name would exceed the 255 bytes that common file systems allow, so the readable
  // part has to be cut.
  EXPECT_LE(cache_file_name("https://s/" + std::string(500, 'n') + ".bin").size(), 100u);
  // A path that ends in a slash has no last part to name the file after. The message masks the
  // user and password of the URL.
  EXPECT_EQ(error_of([] { cache_file_name("https://u:pw@s/fw/"); }), "The download URL https://********@s/fw/ names no file");
}

TEST(CacheFolder, FollowsXdgCacheHomeElseHome) {
  const char* saved_cache = std::getenv("XDG_CACHE_HOME");
  const char* saved_home = std::getenv("HOME");
  // Copied before the first setenv, because changing the environment may invalidate the pointers
  // getenv returned. Afterwards the pointers serve just to tell a variable that was set from one
  // that was not.
  const std::string cache_value = saved_cache ? saved_cache : "";
  const std::string home_value = saved_home ? saved_home : "";
  setenv("XDG_CACHE_HOME", "/x/cache", 1);
  setenv("HOME", "/x/home", 1);
  EXPECT_EQ(default_cache_dir(), fs::path("/x/cache/korvex-updater"));
  setenv("XDG_CACHE_HOME", "relative/cache", 1);
  EXPECT_EQ(default_cache_dir(), fs::path("/x/home/.cache/korvex-updater")) << "a relative XDG path is ignored";
  unsetenv("XDG_CACHE_HOME");
  EXPECT_EQ(default_cache_dir(), fs::path("/x/home/.cache/korvex-updater"));
  // No else is needed here, since the variable was unset just above; HOME still holds the test's
  // value and must be removed if it was not set before.
  if (saved_cache) setenv("XDG_CACHE_HOME", cache_value.c_str(), 1);
  if (saved_home) setenv("HOME", home_value.c_str(), 1); else unsetenv("HOME");
}

TEST(CacheFolder, IsMadePrivateAndAWiderOneOfOursIsNarrowed) {
  Scratch scratch;
  const fs::path dir = scratch.root / "cache" / "korvex-updater";
  // The braces matter: DownloadCache(dir); would declare a variable named dir. The object is gone
  // at the end of the statement, so what is checked next is what the constructor left on disk,
  // missing parent folder included.
  DownloadCache{dir};
  struct stat info {};
  ASSERT_EQ(::stat(dir.c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also carries and leaves the permissions.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // Opens the folder to everyone, 0777, so that the second opening has something to narrow.
  fs::permissions(dir, fs::perms::all);
  DownloadCache{dir};
  ASSERT_EQ(::stat(dir.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

struct FolderCase {
  // A std::filesystem error thrown here skips the case, so a step that needs more rights than the
  // user has does not count as a failure.
  std::string name;
  // Prepares the folder below the scratch root; returns the cache folder to open.
  std::function<fs::path(const fs::path& root)> prepare;
  std::string error;  // after "The download cache <dir> "
};

// GoogleTest finds this overload by the argument's type and prints the case name instead of the
// object's raw bytes.
void PrintTo(const FolderCase& c, std::ostream* out) { *out << c.name; }

class UnsafeCacheFolder : public ::testing::TestWithParam<FolderCase> {};

// Another user is played by uid/gid 65534 (nobody); the tests run as root in CI, and a user who
// is not root cannot give a folder away, so those cases are skipped there.
TEST_P(UnsafeCacheFolder, IsRefusedWithItsReason) {
  const FolderCase& c = GetParam();
  Scratch scratch;
  std::optional<fs::path> dir;
  try {
    dir = c.prepare(scratch.root);
  } catch (const fs::filesystem_error& error) {
    GTEST_SKIP() << error.what();
  }
  const std::string error = error_of([&] { DownloadCache{*dir}; });
  // Just the start is compared, so a case can leave out what follows, such as the path after "lies
  // in ".
  EXPECT_TRUE(error.starts_with("The download cache " + dir->string() + " " + c.error)) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Folders, UnsafeCacheFolder,
    ::testing::Values(
        FolderCase{"SymbolicLink",
                   [](const fs::path& root) {
                     // The target is an ordinary folder of the same user, so the link itself is
                     // the one thing left to refuse.
                     fs::create_directories(root / "elsewhere");
                     fs::create_directory_symlink(root / "elsewhere", root / "korvex-updater");
                     return root / "korvex-updater";
                   },
                   "is a symbolic link"},
        FolderCase{"OwnedByAnotherUser",
                   [](const fs::path& root) {
                     fs::create_directories(root / "korvex-updater");
                     return test_support::given_away(root / "korvex-updater");
                   },
                   "belongs to another user"},
        FolderCase{"AFileInItsPlace",
                   [](const fs::path& root) {
                     write(root / "korvex-updater", "not a folder");
                     return root / "korvex-updater";
                   },
                   "is not a folder"},
        FolderCase{"InAFolderEveryoneCanWrite",
                   [](const fs::path& root) {
                     // The cache folder is not created: the fault lies in its parent. Mode 0777
                     // without the sticky bit lets any user rename or replace what is inside it.
                     fs::create_directories(root / "open");
                     fs::permissions(root / "open", fs::perms::all);
                     return root / "open" / "korvex-updater";
                   },
                   "lies in "}),
    [](const auto& info) { return info.param.name; });

// Downloads through the cache and updates with a flasher that records the MD5 of what it got.
class CachedUpdate : public ::testing::Test {
 protected:
  // Both hosts serve the same path, /fw/x.bin, with different bytes, and the query is part of the
  // other two file names, so a mix-up of cache files shows in the MD5.
  void SetUp() override {
    write(scratch.root / "a" / "fw" / "x.bin", "image served by host a\n");
    write(scratch.root / "b" / "fw" / "x.bin", "image served by host b\n");
    write(scratch.root / "a" / "get?id=1", "first image of the query\n");
    write(scratch.root / "a" / "get?id=2", "second image of the query\n");
    host_a = std::make_unique<test_support::HttpServer>(scratch.root / "a");
    host_b = std::make_unique<test_support::HttpServer>(scratch.root / "b");
  }

  // The digest is taken from the served file at the time of the call; a later change to that file
  // leaves the entry with the old one.
  json entry(const std::string& url, const fs::path& served) const {
    return {{"file", url}, {"md5", md5_of_file(served)}, {"connection", "uart-cli"}, {"method", "simulated"}};
  }

  // Replaces the whole document, so nothing a previous fetch noted survives. The connection's id
  // must equal the "connection" that entry writes.
  void offer(const std::vector<json>& files) {
    device = {{"model", "DX-200"},
              {"connections", json::array({{{"id", "uart-cli"}, {"type", "ftdi"}, {"params", json::object()}}})},
              {"install", {{"version", "1.3.0"}, {"components", {{"main", files}}}}}};
  }

  // Fetches every file, then runs the update; the digests the flasher saw, in order.
  UpdateOutcome fetch_and_update(const std::function<void()>& between = {}) {
    DownloadCache cache(scratch.root / "cache");
    // One tick per file; eight are enough for the four files of the largest offer here.
    fetch_selected_files(device, std::vector<bool>(8, true), cache);
    // Runs after the files were verified and before the update starts, the gap in which a test can
    // alter the cache. The default is an empty function, which tests false.
    if (between) between();
    CancelToken cancel;
    return run_update(device, {}, cancel, UpdateRunHooks{}, [this](const json&, const json&) {
      return std::make_unique<Recorder>(flashed);
    });
  }

  // Records the file's MD5 when it is flashed.
  struct Recorder : IFlasher {
    // Holds a reference to the fixture's list, because the flasher belongs to the update run and
    // the results must outlive it.
    explicit Recorder(std::vector<std::string>& seen) : m_seen(seen) {}
    bool flash(const std::string& path, const CancelToken&) override {
      m_seen.push_back(md5_of_file(path));
      return true;
    }
    std::vector<std::string>& m_seen;
  };

  // Declared before the servers, so it is destroyed after them and no server loses the folder it
  // serves while running.
  Scratch scratch;
  std::unique_ptr<test_support::HttpServer> host_a;
  std::unique_ptr<test_support::HttpServer> host_b;
  json device;
  std::vector<std::string> flashed;
};

TEST_F(CachedUpdate, UrlsThatDifferOnlyInHostOrOnlyInQueryFlashTheirOwnFiles) {
  offer({entry(host_a->url("/fw/x.bin"), scratch.root / "a" / "fw" / "x.bin"),
         entry(host_b->url("/fw/x.bin"), scratch.root / "b" / "fw" / "x.bin"),
         entry(host_a->url("/get?id=1"), scratch.root / "a" / "get?id=1"),
         entry(host_a->url("/get?id=2"), scratch.root / "a" / "get?id=2")});
  const UpdateOutcome outcome = fetch_and_update();
  ASSERT_EQ(outcome.result, UpdateOutcome::Result::succeeded) << outcome.error;
  std::vector<std::string> announced;
  for (const json& file : device["install"]["components"]["main"]) announced.push_back(file["md5"]);
  // Order and length count too: four files must arrive, each with the digest its own entry
  // announced.
  EXPECT_EQ(flashed, announced);
}

TEST_F(CachedUpdate, AVerifiedFileChangedBeforeTheRunIsNotFlashed) {
  offer({entry(host_a->url("/fw/x.bin"), scratch.root / "a" / "fw" / "x.bin")});
  const UpdateOutcome outcome = fetch_and_update([&] {
    const fs::path cached = device["install"]["components"]["main"][0]["local_path"].get<std::string>();
    // Rewrites the cached file under the same path, so nothing but a fresh look at its bytes can
    // reveal the change.
    std::ofstream(cached, std::ios::binary | std::ios::trunc) << "planted image\n";
  });
  EXPECT_EQ(outcome.result, UpdateOutcome::Result::failed);
  EXPECT_EQ(outcome.error, "md5 verification error");
  // The run failed before any flasher was handed the file.
  EXPECT_TRUE(flashed.empty());
}

TEST_F(CachedUpdate, ADownloadThatFailsItsCheckKeepsTheVerifiedCopyAndLeavesNoStrayFile) {
  offer({entry(host_a->url("/fw/x.bin"), scratch.root / "a" / "fw" / "x.bin")});
  DownloadCache cache(scratch.root / "cache");
  fetch_selected_files(device, {true}, cache);
  const fs::path cached = device["install"]["components"]["main"][0]["local_path"].get<std::string>();
  const std::string verified = md5_of_file(cached);
  // The server's file changes: the copy no longer matches the new digest, the download neither.
  write(scratch.root / "a" / "fw" / "x.bin", "a changed image\n");
  device["install"]["components"]["main"][0]["md5"] = std::string(32, '0');
  // The cached copy fails the new digest, which leads to a download; that fails as well, hence
  // "after download" in the text.
  EXPECT_EQ(error_of([&] { fetch_selected_files(device, {true}, cache); }), "md5 verification error after download");
  EXPECT_EQ(md5_of_file(cached), verified);
  std::vector<fs::path> entries;
  for (const auto& item : fs::directory_iterator(scratch.root / "cache")) entries.push_back(item.path());
  // Exactly one entry remains, so the rejected download left no temporary file beside the verified
  // copy.
  EXPECT_EQ(entries, std::vector<fs::path>{cached});
}

TEST_F(CachedUpdate, ALinkPlantedInTheCacheIsNotFollowed) {
  offer({entry(host_a->url("/fw/x.bin"), scratch.root / "a" / "fw" / "x.bin")});
  // A link under the file's cache name that leads to a file holding the right bytes.
  DownloadCache cache(scratch.root / "cache");
  const fs::path name = scratch.root / "cache" / cache_file_name(host_a->url("/fw/x.bin"));
  // The target has the announced MD5, so a cache that followed the link would accept it without
  // asking the server. The request count below tells the two apart.
  fs::create_symlink(scratch.root / "a" / "fw" / "x.bin", name);
  fetch_selected_files(device, {true}, cache);
  EXPECT_EQ(host_a->request_count("/fw/x.bin"), 1) << "the linked file is not taken as the cached copy";
  // is_symlink examines the entry itself, not what it leads to.
  EXPECT_FALSE(fs::is_symlink(name)) << "the download replaced the link";
}

}  // namespace
