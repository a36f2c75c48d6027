// Bounds of include resolution as a whole: one deadline for all includes of a resolution, one
// allowance of bytes and elements for all documents of a configuration, and the catalogue
// resolution of the model override. The peak memory of a start-up is measured in memory/.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/catalogue.hpp"
#include "config/config_document.hpp"
#include "config/diagnostics.hpp"
#include "config/include_resolver.hpp"
#include "config/transfer.hpp"
#include "tests/config/web_fixture.hpp"
#include "tests/support/array_document.hpp"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The diagnostics of large documents are not what these tests look at.
class MutedStdout {
 public:
  MutedStdout() : m_saved(std::cout.rdbuf(nullptr)) {}
  ~MutedStdout() {
    std::cout.rdbuf(m_saved);
    std::cout.clear();
  }
  MutedStdout(const MutedStdout&) = delete;
  MutedStdout& operator=(const MutedStdout&) = delete;

 private:
  std::streambuf* m_saved;
};

json include_of(const std::vector<std::string>& urls, json object = json::object()) {
  object["#include"] = urls;
  return object;
}

// {"<key>": "xxx..."} of the given size in bytes.
std::string string_document(const std::string& key, std::size_t bytes) {
  const std::string frame = "{\"" + key + "\": \"\"}";
  return "{\"" + key + "\": \"" + std::string(bytes - frame.size(), 'x') + "\"}";
}

// A document of numbers holding exactly the given number of elements (the object, the name, the
// array and the numbers).
std::string elements_document(const std::string& key, std::size_t elements) {
  std::string text = "{\"" + key + "\": [";
  for (std::size_t i = 0; i + 3 < elements; ++i) text += i == 0 ? "0" : ",0";
  return text + "]}";
}

class ConfigurationAllowance : public WebFixture {
 protected:
  std::string errors_of(const std::function<void()>& action) {
    MutedStdout muted;
    testing::internal::CaptureStderr();
    action();
    return testing::internal::GetCapturedStderr();
  }
};

TEST_F(ConfigurationAllowance, DocumentsOfOneConfigurationHoldAtMost32MiBTogether) {
  const RoomyTransferLimits roomy;
  constexpr std::size_t twelve_mib = std::size_t{12} << 20;
  put("/a.json", string_document("a", twelve_mib));
  put("/b.json", string_document("b", twelve_mib));
  put("/c.json", string_document("c", twelve_mib));
  put("/small.json", R"({"small": true, "devices": {"M": {"#include": ["$BASEURL/m.json"]},
                                                     "N": {"#include": ["$BASEURL/n.json"]}}})");
  put("/m.json", string_document("firmware", std::size_t{9} << 20));
  put("/n.json", R"({"firmware": {"1.0": {}}})");

  ConfigDocument config;
  const std::string load_errors = errors_of([&] {
    config.load(include_of({url("/a.json"), url("/b.json"), url("/c.json"), url("/small.json")}), 2);
  });

  EXPECT_EQ(load_errors, "Include of " + url("/c.json") + " failed: this configuration's documents would pass 32 MiB together\n");
  EXPECT_TRUE(config.document().contains("a"));
  EXPECT_TRUE(config.document().contains("b"));
  EXPECT_FALSE(config.document().contains("c"));
  EXPECT_EQ(config.document()["small"], true);
  // A later resolution of the same configuration draws on what is left.
  const std::string device_errors = errors_of([&] {
    config.resolve_device("M");
    config.resolve_device("N");
  });
  EXPECT_EQ(device_errors, "Include of " + url("/m.json") + " failed: this configuration's documents would pass 32 MiB together\n");
  EXPECT_EQ(config.devices()["M"], json::object());
  EXPECT_EQ(config.devices()["N"], json({{"firmware", {{"1.0", json::object()}}}}));
  EXPECT_LT(config.allowance().bytes, max_configuration_bytes - 2 * twelve_mib);
}

TEST_F(ConfigurationAllowance, BaseUrlCountsAsTheDirectoryItBecomes) {
  // 150,000 placeholders of 8 bytes become a directory of more than 300: about 47 MB of text.
  const std::string directory = "/" + std::string(150, 'd') + "/" + std::string(150, 'e');
  put(directory + "/base.json", "{\"list\": " + test_support::array_document("\"$BASEURL\"", 150000 * 11) + "}");
  put("/after.json", R"({"after": true})");

  json resolved;
  const std::string errors = errors_of([&] {
    resolved = resolve_includes(include_of({url(directory + "/base.json"), url("/after.json")}), "", 2);
  });

  EXPECT_EQ(resolved, json({{"after", true}}));
  EXPECT_EQ(errors, "Include of " + url(directory + "/base.json") +
                        " failed: this configuration's documents would pass 32 MiB together\n");
}

TEST_F(ConfigurationAllowance, DocumentsOfOneConfigurationHoldAtMostAMillionElementsTogether) {
  put("/a.json", elements_document("a", 600000));
  put("/b.json", elements_document("b", 600000));
  put("/c.json", R"({"c": 1})");

  json resolved;
  const std::string errors = errors_of([&] {
    resolved = resolve_includes(include_of({url("/a.json"), url("/b.json"), url("/c.json")}), "", 2);
  });

  EXPECT_EQ(resolved["a"].size(), 600000u - 3);
  EXPECT_FALSE(resolved.contains("b"));
  EXPECT_EQ(resolved["c"], 1);
  EXPECT_EQ(errors, "Include of " + url("/b.json") +
                        " failed: this configuration's documents would hold more than 1000000 elements together\n");
  EXPECT_EQ(server().request_count("/b.json"), 1);
}

// Every entry a bound keeps out is recorded like a failed fetch, with its host and reason, so that
// the wizard can name it and offer to load it again.
struct RefusalCase {
  std::string name;
  DocumentAllowance allowance;
  std::map<std::string, std::string> documents;  // path -> text, served by a fake fetch
  std::vector<std::string> includes;             // paths
  std::vector<std::string> refused;              // "path: reason" of every recorded entry, in order
  json merged;
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

constexpr const char* refusal_host = "catalogue.example.com";

std::string on_refusal_host(const std::string& path) { return std::string("http://") + refusal_host + path; }

// Serves the case's documents as a server with the allowance's size cap would.
IncludeResolver::Fetch serve_documents(const std::map<std::string, std::string>& documents) {
  return [&documents](const std::string& url, std::ostream& body, const FetchOptions& options) -> FetchReply {
    const auto document = documents.find(url.substr(on_refusal_host("").size()));
    if (document == documents.end()) return {2, 404};
    if (document->second.size() > options.max_bytes) throw TransferTooLarge();
    body << document->second;
    return {0, 200};
  };
}

class BoundRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(BoundRefusal, IsRecordedAsAFailedIncludeWithItsHostAndReason) {
  const RefusalCase& c = GetParam();
  std::vector<std::string> urls;
  for (const std::string& path : c.includes) urls.push_back(on_refusal_host(path));
  IncludeResolver resolver(false, serve_documents(c.documents), c.allowance);

  MutedStdout muted;
  testing::internal::CaptureStderr();
  const json merged = resolver.resolve(include_of(urls), "", 2);
  const std::string errors = testing::internal::GetCapturedStderr();

  EXPECT_EQ(merged, c.merged);
  std::vector<std::string> refused;
  for (const FailedInclude& failure : resolver.failed_includes()) {
    EXPECT_EQ(failure.host, refusal_host);
    refused.push_back(failure.url.substr(on_refusal_host("").size()) + ": " + failure.reason);
  }
  EXPECT_EQ(refused, c.refused);
  // The first refusal is on standard error as it is recorded.
  ASSERT_FALSE(c.refused.empty());
  const std::string first_path = c.refused.front().substr(0, c.refused.front().find(':'));
  EXPECT_NE(errors.find("Include of " + on_refusal_host(first_path)), std::string::npos) << errors;
}

std::vector<RefusalCase> refusal_cases() {
  constexpr std::uint64_t bytes = max_configuration_bytes;
  constexpr std::size_t elements = max_configuration_elements;
  const std::string past_bytes = "this configuration's documents would pass 32 MiB together";
  const std::string used_up = "this configuration's documents have reached 32 MiB together";
  const std::string past_elements = "this configuration's documents would hold more than 1000000 elements together";
  const std::string document_limit = "one resolution fetches at most 64 documents";

  RefusalCase limit{"SixtyFifthDocument", {bytes, elements}, {}, {}, {"/d64.json: " + document_limit}, {}};
  for (int i = 0; i <= max_included_documents; ++i) {
    const std::string path = fmt::format("/d{}.json", i);
    limit.documents[path] = fmt::format(R"({{"d{}": true}})", i);
    limit.includes.push_back(path);
    if (i < max_included_documents) limit.merged[fmt::format("d{}", i)] = true;
  }
  return {
      {"DocumentPastTheByteAllowance",
       {40, elements},
       {{"/big.json", string_document("big", 60)}, {"/small.json", R"({"small": 1})"}},
       {"/big.json", "/small.json"},
       {"/big.json: " + past_bytes},
       {{"small", 1}}},
      {"BaseUrlGrowingPastTheByteAllowance",
       {60, elements},
       {{"/grow.json", R"({"l": ["$BASEURL", "$BASEURL", "$BASEURL"]})"}},
       {"/grow.json"},
       {"/grow.json: " + past_bytes},
       json::object()},
      {"DocumentPastTheElementAllowance",
       {bytes, 5},
       {{"/many.json", R"({"a": [1, 2, 3, 4, 5]})"}, {"/few.json", R"({"f": 1})"}},
       {"/many.json", "/few.json"},
       {"/many.json: " + past_elements},
       {{"f", 1}}},
      {"AllowanceUsedUpSkipsEveryLaterEntry",
       {0, elements},
       {{"/a.json", R"({"a": 1})"}, {"/b.json", R"({"b": 1})"}},
       {"/a.json", "/b.json"},
       {"/a.json: " + used_up, "/b.json: " + used_up},
       json::object()},
      limit,
  };
}

INSTANTIATE_TEST_SUITE_P(Bounds, BoundRefusal, ::testing::ValuesIn(refusal_cases()),
                         [](const auto& info) { return info.param.name; });

class ResolutionDeadline : public WebFixture {
 protected:
  void SetUp() override {
    WebFixture::SetUp();
    m_saved = transfer_limits();
    TransferLimits limits;
    limits.connect_timeout = std::chrono::milliseconds(2000);
    // Longer than the deadline, so that a silent server holds the first attempt to the deadline.
    limits.stall_timeout = std::chrono::seconds(10);
    limits.resolution_time_limit = std::chrono::milliseconds(2000);
    set_transfer_limits(limits);
  }
  void TearDown() override {
    set_transfer_limits(m_saved);
    WebFixture::TearDown();
  }

 private:
  TransferLimits m_saved;
};

TEST_F(ResolutionDeadline, SilentIncludesShareOneDeadline) {
  std::vector<std::string> urls;
  for (const char* path : {"/silent1.json", "/silent2.json", "/silent3.json"}) {
    server().misbehave(path, test_support::HttpServer::Misbehaviour::silent);
    urls.push_back(url(path));
  }
  put("/after.json", R"({"after": true})");
  urls.push_back(url("/after.json"));

  testing::internal::CaptureStderr();
  const auto start = Clock::now();
  const json resolved = resolve_includes(include_of(urls), "", 2);
  const auto elapsed = Clock::now() - start;
  const std::string errors = testing::internal::GetCapturedStderr();

  EXPECT_EQ(resolved, json::object());
  EXPECT_EQ(errors, "Include of " + url("/silent1.json") + " failed: Download failed: Timeout was reached\n"
                    "Include of " + url("/silent2.json") +
                    " skipped: the 2000 ms for fetching this configuration's documents have run out;"
                    " later includes are skipped too\n");
  EXPECT_GE(server().request_count("/silent1.json"), 1);
  for (const char* path : {"/silent2.json", "/silent3.json", "/after.json"}) EXPECT_EQ(server().request_count(path), 0) << path;
  // Once, not once per include: three includes at 2 s each would take 6 s.
  EXPECT_LT(elapsed, std::chrono::milliseconds(4000));
  std::printf("three silent includes resolved in %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
}

// The retry of a configuration whose include hit the deadline is a resolution of its own: bounded
// by its own deadline, not by the stall time-out of a silent server.
TEST_F(ResolutionDeadline, RetryOfFailedIncludesKeepsToTheResolutionDeadline) {
  TransferLimits limits = transfer_limits();
  limits.resolution_time_limit = std::chrono::milliseconds(300);
  set_transfer_limits(limits);
  server().misbehave("/silent.json", test_support::HttpServer::Misbehaviour::silent);
  put("/later.json", R"({"later": true})");
  const json builtin = include_of({url("/silent.json"), url("/later.json")});
  const std::vector<std::string> expected = {
      url("/silent.json") + ": Download failed: Timeout was reached",
      url("/later.json") + ": the 300 ms for fetching this configuration's documents have run out"};
  const auto refused = [](const ConfigDocument& config) {
    std::vector<std::string> lines;
    for (const FailedInclude& failure : config.failed_includes()) lines.push_back(failure.url + ": " + failure.reason);
    return lines;
  };

  ConfigDocument config;
  MutedStdout muted;
  testing::internal::CaptureStderr();
  config.load(builtin, 2);
  const std::vector<std::string> after_load = refused(config);
  const auto start = Clock::now();
  const bool retried = config.retry_failed_includes();
  const auto elapsed = Clock::now() - start;
  testing::internal::GetCapturedStderr();

  EXPECT_EQ(after_load, expected);
  EXPECT_TRUE(retried);
  EXPECT_EQ(refused(config), expected);
  EXPECT_EQ(server().request_count("/silent.json"), 2) << "one attempt per resolution: the deadline ends it";
  EXPECT_EQ(server().request_count("/later.json"), 0);
  EXPECT_FALSE(config.document().contains("later"));
  // Well before the 10 s after which the silent server would fail the transfer on its own.
  EXPECT_LT(elapsed, std::chrono::seconds(5));
}

// The model override reads the constraints of every model of the catalogue; fifty models whose
// entries need two documents each would make a hundred fetches.
class OverrideCatalogue : public WebFixture {
 protected:
  static constexpr int models = 50;

  void SetUp() override {
    WebFixture::SetUp();
    json devices = json::object();
    for (int i = 0; i < models; ++i) {
      const std::string name = model(i);
      devices[name] = {{"#include", {"$BASEURL/" + name + ".json"}}};
      put("/" + name + ".json", json{{"firmware", {{"1.0", {{"components", {{"main", {{{"file", "f.bin"},
                                                   {"hw_constraint", {{"main", {{"min", 1}}}}}}}}}}}}}},
                                     {"#include", {"$BASEURL/" + name + "-more.json"}}}
                                        .dump());
      put("/" + name + "-more.json", R"({"more": true})");
    }
    put("/devices.json", devices.dump());
    put("/updater.json", R"({"devices": {"#include": ["$BASEURL/devices.json"]}})");
    MutedStdout muted;
    config.load(include_of({url("/updater.json")}), 2);
  }

  static std::string model(int i) { return fmt::format("M{:02}", i); }

  int model_fetches() {
    int fetches = 0;
    for (int i = 0; i < models; ++i) {
      fetches += server().request_count("/" + model(i) + ".json") + server().request_count("/" + model(i) + "-more.json");
    }
    return fetches;
  }

  ConfigDocument config;
};

TEST_F(OverrideCatalogue, FiftyModelsFetchAtMost64DocumentsInAll) {
  std::map<std::string, std::vector<std::string>> keys;
  {
    MutedStdout muted;
    testing::internal::CaptureStderr();
    keys = catalogue_constraint_keys(config);
    testing::internal::GetCapturedStderr();
  }

  EXPECT_EQ(model_fetches(), max_included_documents);
  EXPECT_TRUE(config.failed_includes().empty()) << "the models left for later have not failed";
  ASSERT_EQ(keys.size(), static_cast<std::size_t>(models));
  const int resolved = max_included_documents / 2;
  for (int i = 0; i < models; ++i) {
    SCOPED_TRACE(model(i));
    EXPECT_EQ(keys[model(i)], i < resolved ? std::vector<std::string>{"main"} : std::vector<std::string>{});
    EXPECT_EQ(config.device_resolved(model(i)), i < resolved);
    // A model left by the limit is left whole, for the fetch when the user picks it.
    EXPECT_EQ(config.devices()[model(i)].contains("#include"), i >= resolved);
  }
  MutedStdout muted;
  EXPECT_EQ(hw_constraint_keys(config, model(models - 1)), std::vector<std::string>{"main"});
  EXPECT_EQ(config.devices()[model(models - 1)]["more"], true);
  EXPECT_EQ(model_fetches(), max_included_documents + 2);
}

TEST_F(OverrideCatalogue, CancelLeavesTheModelBeingResolvedAsItWas) {
  int asked = 0;
  {
    MutedStdout muted;
    EXPECT_THROW(catalogue_constraint_keys(config, [&] { return ++asked < 12; }), TransferCancelled);
  }

  int resolved = 0;
  while (resolved < models && config.device_resolved(model(resolved))) ++resolved;
  EXPECT_LT(resolved, models);
  for (int i = resolved; i < models; ++i) {
    SCOPED_TRACE(model(i));
    EXPECT_FALSE(config.device_resolved(model(i)));
    EXPECT_EQ(config.devices()[model(i)], json({{"#include", {url("") + "/" + model(i) + ".json"}}}));
  }
  // Nothing is asked once cancelled, and the next override takes up the remaining models.
  const int asked_at_cancel = asked;
  MutedStdout muted;
  const auto keys = catalogue_constraint_keys(config, [] { return true; });
  EXPECT_EQ(asked, asked_at_cancel);
  EXPECT_EQ(keys.at(model(resolved)), std::vector<std::string>{"main"});
}

TEST_F(OverrideCatalogue, CancelStopsATransferThatHangs) {
  put("/updater-s.json", R"({"devices": {"#include": ["$BASEURL/devices-s.json"]}})");
  put("/devices-s.json", R"({"S": {"#include": ["$BASEURL/silent.json"]}})");
  server().misbehave("/silent.json", test_support::HttpServer::Misbehaviour::silent);
  ConfigDocument own;
  {
    MutedStdout muted;
    own.load(include_of({url("/updater-s.json")}), 2);
  }
  ASSERT_TRUE(own.devices()["S"].contains("#include"));

  // The user cancels once the request hangs at the server.
  const auto start = Clock::now();
  EXPECT_THROW(own.resolve_devices({"S"}, [&] { return server().request_count("/silent.json") == 0; }),
               TransferCancelled);
  const auto elapsed = Clock::now() - start;

  EXPECT_EQ(server().request_count("/silent.json"), 1);
  EXPECT_FALSE(own.device_resolved("S"));
  EXPECT_TRUE(own.devices()["S"].contains("#include"));
  // Well before the 10 s after which a silent server fails the transfer on its own.
  EXPECT_LT(elapsed, std::chrono::seconds(5));
}

}  // namespace
