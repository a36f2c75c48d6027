// Include and merge rules of configuration documents against a real HTTP server on loopback.
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config_document.hpp"
#include "config/include_resolver.hpp"
#include "tests/config/web_fixture.hpp"

namespace {

using nlohmann::json;

// Builds on the web fixture with a helper that takes server paths, so a test names a document the
// same way in put, include_of and request_count.
class IncludeTest : public WebFixture {
 protected:
  // Each path becomes an absolute URL on the fixture's server. The object is taken by value and
  // any "#include" it already holds is overwritten; with the default argument the result holds
  // nothing but the directive.
  json include_of(const std::vector<std::string>& paths, json object = json::object()) {
    json entries = json::array();
    for (const auto& path : paths) entries.push_back(url(path));
    object["#include"] = entries;
    return object;
  }
};

// A leading slash does not mean the server root here: the entry is appended to the directory of
// the document that names it. "/sub/b.json" in /d/a.json gives /d/sub/b.json, and "/c.json" in
// that one gives /d/sub/c.json. The request counts pin those exact locations.
TEST_F(IncludeTest, RelativeEntriesAreResolvedAgainstTheFetchedDocumentsDirectory) {
  put("/d/a.json", R"({"a": 1, "#include": ["/sub/b.json"]})");
  put("/d/sub/b.json", R"({"b": 2, "#include": ["/c.json"]})");
  put("/d/sub/c.json", R"({"c": 3})");

  const json resolved = resolve_includes(include_of({"/d/a.json"}), "", 999);

  EXPECT_EQ(resolved, json({{"a", 1}, {"b", 2}, {"c", 3}}));
  EXPECT_EQ(server().request_count("/d/sub/b.json"), 1);
  EXPECT_EQ(server().request_count("/d/sub/c.json"), 1);
}

TEST_F(IncludeTest, AbsoluteEntryIsFetchedAsWrittenFromAnotherServer) {
  // Both servers serve the same root, so /other.json could be had from either one and the merged
  // result would look the same. Only the two request counts tell which server was asked.
  test_support::HttpServer other(root());
  put("/other.json", R"({"from": "other"})");
  put("/a.json", json{{"#include", {other.url("/other.json")}}}.dump());

  // The base passed here must play no part, because the entries are absolute; joined to one of
  // them, it would make the fetch fail and the result come out empty.
  const json resolved = resolve_includes(include_of({"/a.json"}), "http://unused.invalid", 999);

  EXPECT_EQ(resolved, json({{"from", "other"}}));
  EXPECT_EQ(other.request_count("/other.json"), 1);
  EXPECT_EQ(server().request_count("/other.json"), 0);
}

// Replacement reaches strings at any depth in the sample, including two placeholders in one
// string, but leaves member names and numbers alone. The key "$BASEURL" therefore survives while
// its value changes.
TEST_F(IncludeTest, BaseUrlIsReplacedInStringValuesOfFetchedDocumentsOnly) {
  put("/d/web.json", R"({
    "$BASEURL": "$BASEURL/name",
    "list": ["$BASEURL/a", 5, {"deep": "pre $BASEURL post $BASEURL"}],
    "number": 5
  })");
  // The built-in value carries a placeholder too. It has no directory of its own to stand for, so
  // it must come through unchanged.
  const json builtin = include_of({"/d/web.json"}, {{"local", "$BASEURL/x"}});

  const json resolved = resolve_includes(builtin, "", 2);

  const std::string directory = url("/d");
  EXPECT_EQ(resolved["local"], "$BASEURL/x");
  EXPECT_EQ(resolved["$BASEURL"], directory + "/name");
  EXPECT_EQ(resolved["list"],
            json::array({directory + "/a", 5, {{"deep", "pre " + directory + " post " + directory}}}));
  EXPECT_EQ(resolved["number"], 5);
}

TEST_F(IncludeTest, FetchedDocumentIsWrittenBeforeAndAfterSubstitutionWithItsDirectory) {
  put("/d/web.json", R"({"u": "$BASEURL/f", "password": "secret"})");

  testing::internal::CaptureStdout();
  resolve_includes(include_of({"/d/web.json"}), "", 1);
  const std::string output = testing::internal::GetCapturedStdout();

  const std::string directory = url("/d");
  // Three blocks are expected in this order: the document as received, its directory, and the
  // document after substitution, each between blank lines. The password is masked in both dumps,
  // and it comes before "u" because nlohmann::json keeps object members sorted by name, not in the
  // order of the text.
  EXPECT_EQ(output, "\n\n{\"password\":\"********\",\"u\":\"$BASEURL/f\"}\n\n"
                    "\n\n" + directory + "\n\n"
                    "\n\n{\"password\":\"********\",\"u\":\"" + directory + "/f\"}\n\n");
}

// Depth counts levels of nesting in the configuration. With depth 2 the directives at the root and
// directly in "devices" are resolved, while those inside M1 and M2 lie one level further down and
// stay in place until the device is asked for.
TEST_F(IncludeTest, StartUpDepthLeavesDeviceIncludesForResolveDevice) {
  put("/downloads/updater.json", R"({"devices": {"#include": ["$BASEURL/devices.json"]}})");
  put("/downloads/devices.json", R"({
    "M1": {"#include": ["$BASEURL/m1.json"]},
    "M2": {"#include": ["$BASEURL/m2.json"]}
  })");
  put("/downloads/m1.json", R"({"firmware": {"1.0": {}}})");
  put("/downloads/m2.json", R"({"firmware": {"2.0": {}}})");

  ConfigDocument config;
  config.load(include_of({"/downloads/updater.json"}, {{"toolname", "T"}}), 2);

  EXPECT_EQ(server().request_count("/downloads/devices.json"), 1);
  EXPECT_EQ(server().request_count("/downloads/m1.json"), 0);
  EXPECT_TRUE(config.devices()["M1"].contains("#include"));

  // The first call replaces M1's directive with the contents of m1.json. The repeated call and the
  // request for a depth already reached must cause no further fetch, which the count of 1 for
  // m1.json and 0 for m2.json confirms.
  config.resolve_device("M1");
  config.resolve_device("M1");
  config.ensure_depth(2);

  EXPECT_EQ(config.devices()["M1"], json({{"firmware", {{"1.0", json::object()}}}}));
  EXPECT_EQ(server().request_count("/downloads/m1.json"), 1);
  EXPECT_EQ(server().request_count("/downloads/m2.json"), 0);
  EXPECT_EQ(config.document()["toolname"], "T");
}

// A dropped connection is worth another try, up to three requests in all. The request count is
// thus the number of failures plus one, capped at three: one failure gives 2 requests, two give 3,
// and three also give 3 but leave nothing to merge.
TEST_F(IncludeTest, DroppedConnectionsAreRetriedUpToThreeAttempts) {
  struct Case {
    const char* path;
    int failures;
    bool merged;
    int requests;
  };
  const Case cases[] = {
      {"/once.json", 1, true, 2},
      {"/twice.json", 2, true, 3},
      {"/thrice.json", 3, false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    put(c.path, R"({"fetched": true})");
    server().fail_next(c.path, c.failures);

    const json resolved = resolve_includes(include_of({c.path}, {{"kept", 1}}), "", 2);

    EXPECT_EQ(resolved.contains("fetched"), c.merged);
    EXPECT_EQ(resolved["kept"], 1);
    // The directive is removed whether or not its fetch succeeded, so a failed entry is not found
    // again by a later pass over the value.
    EXPECT_FALSE(resolved.contains("#include"));
    EXPECT_EQ(server().request_count(c.path), c.requests);
  }
}

// An HTTP status is an answer, not a broken connection, so even a 500 is not retried. The entry
// after the refused one must still be merged.
TEST_F(IncludeTest, RefusedStatusDropsTheEntryAfterOneRequest) {
  struct Case {
    const char* path;
    int status;  // 0: the file is simply missing
  };
  const Case cases[] = {{"/missing.json", 0}, {"/forbidden.json", 403}, {"/broken.json", 500}};
  put("/after.json", R"({"after": true})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The file is put in place for the forced statuses, so that the status alone, and not a
    // missing file, is what drops the entry.
    if (c.status != 0) {
      put(c.path, R"({"fetched": true})");
      server().respond_status(c.path, c.status);
    }

    const json resolved = resolve_includes(include_of({c.path, "/after.json"}), "", 2);

    EXPECT_EQ(resolved, json({{"after", true}}));
    EXPECT_EQ(server().request_count(c.path), 1);
  }
}

// A text that is not a document: what the server sent and the reason a user reads.
struct Unparsable {
  const char* name;
  std::string body;
  std::string reason;
};

// GoogleTest finds this through argument-dependent lookup and prints the case name; otherwise it
// would fall back to dumping the raw bytes of the struct.
void PrintTo(const Unparsable& c, std::ostream* out) { *out << c.name; }

// WithParamInterface is added instead of deriving from TestWithParam because IncludeTest already
// brings in ::testing::Test; a second copy of that base would make the fixture ambiguous.
class UnparsableInclude : public IncludeTest, public ::testing::WithParamInterface<Unparsable> {};

// Dropped like a document that could not be fetched, fetched once, and the documents after it still
// merge: a captive portal's login page or a cut transfer must not end the program.
TEST_P(UnparsableInclude, IsAFailedIncludeWithAReasonAUserCanActOn) {
  put("/bad.json", GetParam().body);
  put("/after.json", R"({"after": true})");
  ConfigDocument config;
  testing::internal::CaptureStderr();
  config.load(include_of({"/bad.json", "/after.json"}), 2);
  const std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(config.document(), json({{"after", true}}));
  ASSERT_EQ(config.failed_includes().size(), 1u);
  EXPECT_EQ(config.failed_includes()[0].reason, GetParam().reason);
  // The same reason has to appear in the recorded failure and on standard error, so a change of
  // wording in one place shows up here.
  EXPECT_EQ(err, "Include of " + url("/bad.json") + " failed: " + GetParam().reason + "\n");
  // The transfer itself succeeded, so a text that cannot be parsed is not requested again.
  EXPECT_EQ(server().request_count("/bad.json"), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, UnparsableInclude,
    ::testing::Values(
        Unparsable{"LoginPage", "\n  <!DOCTYPE html><html><body>Sign in to the hotel network</body></html>",
                   "the server sent an HTML page, not a firmware list: is a network login page in the way?"},
        Unparsable{"Truncated", R"({"devices": {"DX-200": {"connections": [)",
                   "the firmware list arrived incomplete (it ends after 40 bytes)"},
        Unparsable{"SyntaxError", "{\n  \"a\": 1,, }",
                   "the server sent a damaged firmware list (line 2, column 10: syntax error while parsing object "
                   "key - unexpected ','; expected string literal)"},
        Unparsable{"NestedTooDeeply", std::string(100000, '[') + std::string(100000, ']'),
                   "the server sent a damaged firmware list (nesting deeper than 256 levels)"}),
    [](const auto& info) { return std::string(info.param.name); });

// The merge is shallow: a member of a later document replaces the whole member of the same name.
// "devices" ends up with B alone, not A and B, and "autoconnect" becomes [3] instead of being
// appended to [1, 2]. Included values also win over built-in ones, while "pages", which no
// document names, is kept.
TEST_F(IncludeTest, LaterIncludesOverrideEarlierOnesMemberByMember) {
  put("/one.json", R"({"devices": {"A": {}}, "toolname": "one", "autoconnect": [3]})");
  put("/two.json", R"({"devices": {"B": {}}})");
  const json builtin =
      include_of({"/one.json", "/two.json"}, {{"toolname", "built-in"}, {"autoconnect", {1, 2}}, {"pages", {0}}});

  const json resolved = resolve_includes(builtin, "", 2);

  EXPECT_EQ(resolved, json({{"devices", {{"B", json::object()}}},
                            {"toolname", "one"},
                            {"autoconnect", {3}},
                            {"pages", {0}}}));
}

// These bodies are valid JSON, unlike the unparsable texts above, but have no members to merge.
// The directive still disappears and the built-in member stays.
TEST_F(IncludeTest, NonObjectDocumentMergesNothing) {
  const char* bodies[] = {"[1, 2]", "\"text\"", "5", "null", "true"};
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    put("/value.json", body);
    EXPECT_EQ(resolve_includes(include_of({"/value.json"}, {{"keep", 1}}), "", 2), json({{"keep", 1}}));
  }
}

TEST_F(IncludeTest, CommentsInFetchedDocumentsAreSkipped) {
  // The newline ends the line comment; without it the value and the closing brace would be part of
  // the comment.
  put("/c.json", "/* block */ {\"a\": // line\n 1}");
  EXPECT_EQ(resolve_includes(include_of({"/c.json"}), "", 2), json({{"a", 1}}));
}

// A wrong type inside the directive is an error in the document's structure and reaches the caller
// as an exception, unlike a failed fetch, which merely drops the entry.
TEST(IncludeDirective, NonStringEntryRaisesTheTypeError) {
  const json value = {{"#include", {5}}};
  try {
    resolve_includes(value, "", 2);
    FAIL() << "a number was taken as an include entry";
  } catch (const json::type_error& e) {
    EXPECT_NE(std::string(e.what()).find("type must be string, but is "), std::string::npos) << e.what();
  }
}

// Both values must come back with their directive intact. Port 1 refuses connections, and an entry
// that was tried and failed would have lost its directive, so equality also shows that no fetch
// was attempted.
TEST(IncludeDirective, NonArrayDirectiveAndDepthZeroLeaveTheValueAlone) {
  const json single = {{"#include", "http://127.0.0.1:1/x.json"}, {"a", 1}};
  EXPECT_EQ(resolve_includes(single, "", 999), single);
  const json unresolved = {{"#include", {"http://127.0.0.1:1/x.json"}}};
  EXPECT_EQ(resolve_includes(unresolved, "", 0), unresolved);
}

TEST(IncludeDirective, UnreachableServerLeavesBuiltInValues) {
  // Port 1 on loopback refuses the connection: every attempt fails and the entry is dropped.
  const json builtin = {{"toolname", "Korvex Updater"}, {"#include", {"http://127.0.0.1:1/updater.json"}}};
  ConfigDocument config;
  config.load(builtin, 2);
  EXPECT_EQ(config.document(), json({{"toolname", "Korvex Updater"}}));
  // A document that is an object without "devices" yields null here, whereas a document that is
  // not an object makes the same call throw, as the next test shows.
  EXPECT_TRUE(config.devices().is_null());
}

// Resolution also descends into arrays: the element's directive is tried, fails and is removed,
// which leaves an empty object. The document remains an array, so asking it for a member raises
// the type error.
TEST(ConfigDocumentShape, NonObjectDocumentHasNoCatalogueToGive) {
  ConfigDocument config;
  config.load(json::array({{{"#include", {"http://127.0.0.1:1/x.json"}}}}), 2);
  EXPECT_EQ(config.document(), json::array({json::object()}));
  EXPECT_THROW(config.devices(), json::type_error);
}

}  // namespace

namespace {

using nlohmann::json;

// Include resolution against web documents that try to hang, loop, flood or read local files.
class IncludeLimits : public WebFixture {
 protected:
  // Resolves with both output streams captured and leaves the texts in errors and output,
  // replacing those of the previous call. A test that calls it twice must therefore check the
  // first texts before the second call.
  json resolved_with_errors(const json& value, int depth = 999) {
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    json resolved;
    try {
      resolved = resolve_includes(value, "", depth);
    } catch (...) {
      // The captures have to end before the exception goes on. GoogleTest allows one capturer per
      // stream at a time, so one left open would abort the next test that starts a capture.
      errors = testing::internal::GetCapturedStderr();
      output = testing::internal::GetCapturedStdout();
      throw;
    }
    errors = testing::internal::GetCapturedStderr();
    output = testing::internal::GetCapturedStdout();
    return resolved;
  }
  // Takes a complete URL instead of a path, so that a test can also name local files or another
  // server.
  static json include(const std::string& url, json object = json::object()) {
    object["#include"] = json::array({url});
    return object;
  }
  static std::string file_url(const std::filesystem::path& path) { return "file://" + path.string(); }

  ShortTransferLimits limits;
  std::string errors;
  std::string output;
};

TEST_F(IncludeLimits, FailedIncludeWritesOneLineWithTheMaskedUrlAndTheReason) {
  put("/after.json", R"({"after": true})");
  std::string with_credentials = url("/missing.json?token=abc&v=1");
  // The offset of 2 steps over the slashes, which puts the user name and password directly before
  // the host.
  with_credentials.insert(with_credentials.find("//") + 2, "admin:secret@");
  put("/cut.json", R"({"cut": true})");
  server().misbehave("/cut.json", test_support::HttpServer::Misbehaviour::cut);

  const json resolved = resolved_with_errors(
      {{"#include", {with_credentials, url("/cut.json"), "http://127.0.0.1:1/refused.json", url("/after.json")}}});

  EXPECT_EQ(resolved, json({{"after", true}}));
  // The credentials are masked as a whole, and of the query only the token's value is; "v=1" stays
  // readable.
  const std::string masked =
      "http://********@127.0.0.1:" + std::to_string(server().port()) + "/missing.json?token=********&v=1";
  // One line per failed entry, not per attempt: cut.json is requested three times but reported
  // once. The lines follow the order of the directive.
  EXPECT_EQ(errors, "Include of " + masked + " failed: the server answered with status 404\n"
                    "Include of " + url("/cut.json") + " failed: Download failed: Transferred a partial file\n"
                    "Include of http://127.0.0.1:1/refused.json failed: Download failed: Couldn't connect to server\n");
  EXPECT_EQ(errors.find("secret"), std::string::npos);
  EXPECT_EQ(errors.find("abc"), std::string::npos);
  EXPECT_EQ(output.find("secret"), std::string::npos);
  EXPECT_EQ(server().request_count("/cut.json"), 3);
}

// The document remembers which includes failed and why, for the wizard to say so, and fetches
// them again on request.
TEST_F(IncludeLimits, FailedIncludesAreRecordedAndFetchedAgainOnRequest) {
  std::string with_credentials = url("/catalogue.json");
  with_credentials.insert(with_credentials.find("//") + 2, "admin:secret@");
  const json builtin = {{"toolname", "T"}, {"#include", {with_credentials, "http://127.0.0.1:1/refused.json"}}};
  ConfigDocument config;
  // Runs the step with standard output and error captured; the error lines are kept.
  const auto quietly = [this](const auto& step) {
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    const auto result = step();
    errors += testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    return result;
  };
  // The helper stores the step's result in a variable, so a step must return something; hence the
  // otherwise meaningless true.
  quietly([&] {
    config.load(builtin, 2);
    return true;
  });
  EXPECT_FALSE(config.document().contains("devices"));
  ASSERT_EQ(config.failed_includes().size(), 2u);
  const FailedInclude& missing = config.failed_includes()[0];
  EXPECT_EQ(missing.url, "http://********@127.0.0.1:" + std::to_string(server().port()) + "/catalogue.json");
  EXPECT_EQ(missing.host, "127.0.0.1");
  EXPECT_EQ(missing.reason, "the server answered with status 404");
  EXPECT_EQ(config.failed_includes()[1].reason, "Download failed: Couldn't connect to server");

  // The document now exists, so the retry can succeed for the first entry while the second is
  // refused again. KX-100 carries a directive of its own to show that the retry stops at the depth
  // of the load.
  put("/catalogue.json", json{{"devices", {{"KX-100", {{"#include", {url("/kx100.json")}}}}}}}.dump());
  put("/kx100.json", R"({"firmware": {}})");
  // True says that there were failures to retry, not that they are all mended: one entry still
  // fails afterwards. A document without failures returns false, as checked at the end.
  EXPECT_TRUE(quietly([&] { return config.retry_failed_includes(); }));
  // One request from the load, since a 404 is not retried, and one from the explicit retry.
  EXPECT_EQ(server().request_count("/catalogue.json"), 2);
  EXPECT_EQ(config.document()["toolname"], "T");
  EXPECT_TRUE(config.document()["devices"].contains("KX-100"));
  ASSERT_EQ(config.failed_includes().size(), 1u) << "the refused one still fails";
  EXPECT_EQ(config.failed_includes()[0].url, "http://127.0.0.1:1/refused.json");
  quietly([&] {
    config.resolve_device("KX-100");
    return true;
  });
  EXPECT_EQ(config.document()["devices"]["KX-100"], json({{"firmware", json::object()}}));

  ConfigDocument fine;
  fine.load({{"toolname", "T"}}, 2);
  EXPECT_FALSE(fine.retry_failed_includes());
  // The helper appends to errors instead of replacing it, so this check covers the load, the retry
  // and the device resolution together.
  EXPECT_EQ(errors.find("secret"), std::string::npos);
}

// Permission to read files depends on where the including document came from. The chain starts in
// the built-in value, passes through a file and reaches a second file; the same secret named by a
// web document is refused.
TEST_F(IncludeLimits, LocalFilesAreIncludedOnlyByLocalDocuments) {
  put("/local/secret.json", R"({"secret": "from disk"})");
  put("/local/chain.json", R"({"chained": true, "#include": ["/secret.json"]})");
  const std::string secret = file_url(root() / "local/secret.json");
  put("/web.json", json{{"web", true}, {"#include", {secret}}}.dump());

  // The built-in document is local, and so is a document read from a file: both may name files.
  EXPECT_EQ(resolved_with_errors(include(file_url(root() / "local/chain.json"))),
            json({{"chained", true}, {"secret", "from disk"}}));
  EXPECT_EQ(errors, "");
  // A web document may not.
  EXPECT_EQ(resolved_with_errors(include(url("/web.json"))), json({{"web", true}}));
  EXPECT_EQ(errors, "Include of " + secret + " failed: Download failed: Unsupported protocol\n");
  // Fetched documents are echoed to standard output, so the file's contents must be absent there
  // as well as from the result.
  EXPECT_EQ(output.find("from disk"), std::string::npos);
}

// Here the directive is left in the configuration by the load and followed by a separate call. The
// web origin must still count at that point, or postponing the include would lift the ban on local
// files.
TEST_F(IncludeLimits, DeviceIncludesLeftByAWebDocumentMayNotReadLocalFiles) {
  put("/local/secret.json", R"({"firmware": "from disk"})");
  const std::string secret = file_url(root() / "local/secret.json");
  put("/updater.json", json{{"devices", {{"M", {{"#include", {secret}}}}}}}.dump());

  ConfigDocument config;
  testing::internal::CaptureStderr();
  config.load(include(url("/updater.json")), 2);
  config.resolve_device("M");
  const std::string stderr_text = testing::internal::GetCapturedStderr();

  EXPECT_EQ(config.devices()["M"], json::object());
  EXPECT_EQ(stderr_text, "Include of " + secret + " failed: Download failed: Unsupported protocol\n");
}

// The document names itself twice. Both entries are met while it is still being resolved, so each
// is skipped with its own line, and the one fetch made for the device's directive is enough.
TEST_F(IncludeLimits, SelfIncludingDeviceDocumentIsFetchedOnce) {
  put("/m.json", R"({"firmware": {"1.0": {}}, "#include": ["$BASEURL/m.json", "$BASEURL/m.json"]})");
  put("/updater.json", R"({"devices": {"M": {"#include": ["$BASEURL/m.json"]}}})");

  ConfigDocument config;
  config.load(include(url("/updater.json")), 2);
  testing::internal::CaptureStderr();
  config.resolve_device("M");
  const std::string stderr_text = testing::internal::GetCapturedStderr();

  EXPECT_EQ(config.devices()["M"], json({{"firmware", {{"1.0", json::object()}}}}));
  EXPECT_EQ(server().request_count("/m.json"), 1);
  const std::string line = "Include of " + url("/m.json") + " skipped: it is already being resolved on this include path\n";
  EXPECT_EQ(stderr_text, line + line);
}

// The check for repeats covers a single include path, so the same document may be fetched again
// through another branch, and the number of fetches doubles with each level. The limit on
// documents is what ends this.
TEST_F(IncludeLimits, OneResolutionFetchesAtMost64Documents) {
  // Every level includes the next one twice under two names: without a bound, 2^12 fetches.
  constexpr int levels = 12;
  for (int level = 0; level < levels; ++level) {
    const std::string next = "$BASEURL/" + std::to_string(level + 1);
    const json document = {{"level", level}, {"#include", {next + "a.json", next + "b.json"}}};
    put("/" + std::to_string(level) + "a.json", document.dump());
    put("/" + std::to_string(level) + "b.json", document.dump());
  }

  resolved_with_errors(include(url("/0a.json")));

  int fetched = 0;
  // The loop runs one level past the stored documents because level 11 names files of level 12
  // that do not exist. Requests for those count towards the limit too.
  for (int level = 0; level <= levels; ++level) {
    for (const char* name : {"a.json", "b.json"}) fetched += server().request_count("/" + std::to_string(level) + name);
  }
  EXPECT_EQ(fetched, max_included_documents);
  EXPECT_NE(errors.find("one resolution fetches at most 64 documents"), std::string::npos) << errors;
  // Many entries are turned away once the limit is reached, but the message must appear once and
  // not for each of them.
  std::size_t limit_lines = 0;
  for (auto at = errors.find("at most 64"); at != std::string::npos; at = errors.find("at most 64", at + 1)) ++limit_lines;
  EXPECT_EQ(limit_lines, 1u) << errors;
}

}  // namespace
