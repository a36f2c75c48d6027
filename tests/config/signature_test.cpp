// Signed web documents: the ".sig" reader, the catalogue key, and whole configurations resolved
// against a loopback server by a build with a key and by one without.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config_document.hpp"
#include "config/signature.hpp"
#include "tests/config/web_fixture.hpp"
#include "tests/support/test_signing_key.hpp"

namespace {

using nlohmann::json;

// These tests run as a build without a key, whatever key the shipped program was built with; the
// signed cases set their own.
class WithoutCatalogueKey : public ::testing::Environment {
 public:
  void SetUp() override { set_catalogue_key(std::nullopt); }
};
[[maybe_unused]] const auto* const without_catalogue_key = ::testing::AddGlobalTestEnvironment(new WithoutCatalogueKey);

// The 64 bytes 0, 1, ..., 63 and their base64, made by the test's own encoder.
std::string counting_bytes(std::size_t count) {
  std::string bytes;
  for (std::size_t i = 0; i < count; ++i) bytes += static_cast<char>(i);
  return bytes;
}
const std::string canonical = test_support::base64(counting_bytes(64));

struct ReaderCase {
  std::string name;
  std::string text;
  bool accepted;
};

void PrintTo(const ReaderCase& c, std::ostream* out) { *out << c.name; }

// The base64 text wrapped into lines of the length, with the line end.
std::string wrapped(const std::string& text, std::size_t width, const std::string& line_end) {
  std::string result;
  for (std::size_t at = 0; at < text.size(); at += width) result += text.substr(at, width) + line_end;
  return result;
}

std::string with_char(std::string text, std::size_t at, char c) {
  text[at] = c;
  return text;
}

class SignatureReader : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(SignatureReader, TakesOnlyTheBase64OfExactly64Bytes) {
  const auto& c = GetParam();
  const auto signature = read_signature(c.text);
  ASSERT_EQ(signature.has_value(), c.accepted);
  if (!signature) return;
  EXPECT_EQ(std::string(signature->begin(), signature->end()), counting_bytes(64));
  EXPECT_EQ(signature_text(*signature), canonical + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Texts, SignatureReader,
    ::testing::Values(
        ReaderCase{"OneLine", canonical + "\n", true}, ReaderCase{"WithoutLineEnd", canonical, true},
        ReaderCase{"WrappedWithWindowsLineEnds", wrapped(canonical, 76, "\r\n"), true},
        ReaderCase{"BlanksAround", "  \t" + canonical + " \n\n", true}, ReaderCase{"Empty", "", false},
        ReaderCase{"OnlyLineEnds", "\n\n", false},
        ReaderCase{"SixtyThreeBytes", test_support::base64(counting_bytes(63)), false},
        ReaderCase{"SixtyFiveBytes", test_support::base64(counting_bytes(65)), false},
        ReaderCase{"PaddingLeftOut", canonical.substr(0, 86), false},
        ReaderCase{"PaddingInTheMiddle", with_char(canonical, 40, '='), false},
        ReaderCase{"CharacterOutsideBase64", with_char(canonical, 10, '!'), false},
        ReaderCase{"UrlSafeAlphabet", with_char(canonical, 10, '-'), false},
        // The last character before the padding carries four unused bits; only zero ones are taken.
        ReaderCase{"UnusedBitsSet", with_char(canonical, 85, 'x'), false},
        ReaderCase{"RawBytes", counting_bytes(64), false},
        ReaderCase{"TwoSignatures", canonical + "\n" + canonical + "\n", false},
        ReaderCase{"LongerThanAnySignatureFile", canonical + std::string(2000, ' '), false}),
    [](const auto& info) { return info.param.name; });

TEST(CatalogueKey, OnlyAnEd25519PublicKeyIsUsableAndAnUnusableOneVerifiesNothing) {
  const test_support::TestSigningKey signer;
  const std::string document = R"({"devices": {}})";
  const Signature signature = *read_signature(signer.signature_file_text(document));

  const CatalogueKey key(signer.public_pem());
  ASSERT_TRUE(key.usable());
  EXPECT_TRUE(key.verifies(document, signature));
  EXPECT_FALSE(key.verifies(document + " ", signature));
  EXPECT_FALSE(CatalogueKey(test_support::TestSigningKey().public_pem()).verifies(document, signature));

  for (const std::string& text : {signer.private_pem(), std::string("not a key"), std::string()}) {
    const CatalogueKey unusable(text);
    EXPECT_FALSE(unusable.usable()) << text.substr(0, 30);
    EXPECT_FALSE(unusable.verifies(document, signature));
  }
}

// The log's header names the build's key by the start of the SHA-256 of its DER bytes, as
// `openssl pkey -pubin -outform DER | sha256sum` gives it for this key.
constexpr const char* fixed_public_pem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEAkFe0fJbyWvfBP5zTifq6JkPPnfg+o0i0lDXFZkLAqk4=\n"
    "-----END PUBLIC KEY-----\n";

struct SigningModeCase {
  std::string name;
  std::optional<std::string> pem;  // nullopt: a build without a key
  std::string text;
};

void PrintTo(const SigningModeCase& c, std::ostream* out) { *out << c.name; }

class SigningMode : public ::testing::TestWithParam<SigningModeCase> {
 protected:
  void TearDown() override { set_catalogue_key(std::nullopt); }
};

TEST_P(SigningMode, SaysWhetherWebDocumentsMustBeSignedAndByWhichKey) {
  const SigningModeCase& c = GetParam();
  set_catalogue_key(c.pem ? std::optional(CatalogueKey(*c.pem)) : std::nullopt);
  EXPECT_EQ(signing_mode_text(), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Builds, SigningMode,
    ::testing::Values(
        SigningModeCase{"WithoutKey", std::nullopt, "web documents are not signed (this build has no catalogue key)"},
        SigningModeCase{"WithKey", fixed_public_pem, "web documents must be signed (key fingerprint a0a090f30ebe7210)"},
        SigningModeCase{"WithUnreadableKey", "-----BEGIN PUBLIC KEY-----\nbroken\n-----END PUBLIC KEY-----\n",
                        "web documents must be signed, but the key built into this program is not an Ed25519 "
                        "public key: every web document is refused"}),
    [](const auto& info) { return info.param.name; });

TEST(SignatureUrl, IsThePathWithSigBeforeAnyQueryOrFragment) {
  EXPECT_EQ(signature_url_of("https://s/d/updater.json"), "https://s/d/updater.json.sig");
  EXPECT_EQ(signature_url_of("https://s/a.json?v=2"), "https://s/a.json.sig?v=2");
  EXPECT_EQ(signature_url_of("https://s/a.json#top"), "https://s/a.json.sig#top");
}

// A configuration of three web documents as a maker publishes it: the catalogue, a document it
// includes, and a device entry split into a document of its own, each with its signature.
class SignedConfiguration : public WebFixture {
 protected:
  void SetUp() override {
    WebFixture::SetUp();
    documents = {
        {"/d/updater.json", R"({"catalogue": 1, "#include": ["/more.json"],)"
                            R"( "devices": {"DX-200": {"#include": ["$BASEURL/dx200.json"]}}})"},
        {"/d/more.json", R"({"more": 2})"},
        {"/d/dx200.json", R"({"firmware": {"3.2": {}}})"},
    };
    for (const auto& [path, text] : documents) publish(path, text);
  }
  void TearDown() override {
    set_catalogue_key(std::nullopt);
    WebFixture::TearDown();
  }

  // The document with a signature by the key.
  void publish(const std::string& path, const std::string& text) {
    put(path, text);
    put(path + signature_suffix, key.signature_file_text(text));
  }

  // Loads a built-in document that includes the catalogue, as the program starts, and resolves the
  // device entry, as meeting the device does; standard error is kept.
  ConfigDocument load() {
    ConfigDocument config;
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    config.load({{"toolname", "Korvex Updater"}, {"#include", {url("/d/updater.json")}}}, 2);
    config.resolve_device("DX-200");
    errors = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    return config;
  }

  void sign_with_our_key() { set_catalogue_key(CatalogueKey(key.public_pem())); }

  test_support::TestSigningKey key;
  std::vector<std::pair<std::string, std::string>> documents;
  std::string errors;
  ShortTransferLimits limits;
};

TEST_F(SignedConfiguration, SignedDocumentsAreMergedWithNestedIncludesAndTheSplitDevice) {
  sign_with_our_key();
  const ConfigDocument config = load();
  EXPECT_EQ(errors, "");
  EXPECT_EQ(config.document()["catalogue"], 1);
  EXPECT_EQ(config.document()["more"], 2);
  EXPECT_EQ(config.document()["devices"]["DX-200"], json({{"firmware", {{"3.2", json::object()}}}}));
  EXPECT_EQ(config.document()["toolname"], "Korvex Updater");
  for (const auto& [path, text] : documents) EXPECT_EQ(server().request_count(path + signature_suffix), 1) << path;
}

enum class Fault { changed_byte, no_signature, other_key, not_base64, sixty_three_bytes, server_error };

struct RefusalCase {
  std::string name;
  std::string document;  // the one that is refused
  Fault fault;
  std::string detail;  // in brackets after "the signature does not verify"; {sig} is the signature's URL
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class SignedConfigurationRefuses : public SignedConfiguration, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(SignedConfigurationRefuses, TheDocumentWithItsReasonAndLoadsTheRest) {
  const auto& c = GetParam();
  const std::string text = [&] {
    for (const auto& [path, document] : documents) {
      if (path == c.document) return document;
    }
    return std::string();
  }();
  const std::string signature_path = c.document + signature_suffix;
  switch (c.fault) {
    case Fault::changed_byte: {
      std::string changed = text;
      changed[changed.find(':') + 2] ^= 1;  // one bit of one byte
      put(c.document, changed);
      break;
    }
    case Fault::no_signature:
      std::filesystem::remove(root() / signature_path.substr(1));
      break;
    case Fault::other_key:
      put(signature_path, test_support::TestSigningKey().signature_file_text(text));
      break;
    case Fault::not_base64:
      put(signature_path, key.signature(text));
      break;
    case Fault::sixty_three_bytes:
      put(signature_path, test_support::base64(key.signature(text).substr(0, 63)) + "\n");
      break;
    case Fault::server_error:
      server().respond_status(signature_path, 500);
      break;
  }
  sign_with_our_key();
  const ConfigDocument config = load();

  std::string reason = "the signature does not verify";
  if (!c.detail.empty()) {
    std::string detail = c.detail;
    detail.replace(detail.find("{sig}"), 5, url(signature_path));
    reason += " (" + detail + ")";
  }
  EXPECT_EQ(errors, "Include of " + url(c.document) + " failed: " + reason + "\n");
  // Recorded as any failed include, for the versions page to name with its host.
  ASSERT_FALSE(config.failed_includes().empty());
  EXPECT_EQ(config.failed_includes().front().url, url(c.document));
  EXPECT_EQ(config.failed_includes().front().host, "127.0.0.1");
  EXPECT_EQ(config.failed_includes().front().reason, reason);
  const json& document = config.document();
  const bool catalogue = c.document != "/d/updater.json";
  EXPECT_EQ(document.contains("catalogue"), catalogue);
  EXPECT_EQ(document.contains("more"), catalogue && c.document != "/d/more.json");
  EXPECT_EQ(document["devices"]["DX-200"].contains("firmware"), catalogue && c.document != "/d/dx200.json");
  EXPECT_EQ(document["toolname"], "Korvex Updater");
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SignedConfigurationRefuses,
    ::testing::Values(
        RefusalCase{"ChangedByteInTheCatalogue", "/d/updater.json", Fault::changed_byte, ""},
        RefusalCase{"ChangedByteInAnIncludedDocument", "/d/more.json", Fault::changed_byte, ""},
        RefusalCase{"ChangedByteInTheDeviceDocument", "/d/dx200.json", Fault::changed_byte, ""},
        RefusalCase{"MissingSignatureOfTheCatalogue", "/d/updater.json", Fault::no_signature,
                    "no signature at {sig}: the server answered with status 404"},
        RefusalCase{"MissingSignatureOfTheDevice", "/d/dx200.json", Fault::no_signature,
                    "no signature at {sig}: the server answered with status 404"},
        RefusalCase{"SignatureServerError", "/d/more.json", Fault::server_error,
                    "no signature at {sig}: the server answered with status 500"},
        RefusalCase{"SignatureByAnotherKey", "/d/more.json", Fault::other_key, ""},
        RefusalCase{"SignatureNotBase64", "/d/dx200.json", Fault::not_base64, "{sig} is not the base64 of 64 bytes"},
        RefusalCase{"SignatureOf63Bytes", "/d/updater.json", Fault::sixty_three_bytes,
                    "{sig} is not the base64 of 64 bytes"}),
    [](const auto& info) { return info.param.name; });

TEST_F(SignedConfiguration, TryAgainMergesTheDocumentOnceItsSignatureIsPublished) {
  std::filesystem::remove(root() / "d/updater.json.sig");
  sign_with_our_key();
  ConfigDocument config = load();
  ASSERT_FALSE(config.document().contains("catalogue"));
  ASSERT_FALSE(config.failed_includes().empty());

  publish(documents[0].first, documents[0].second);
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  const bool retried = config.retry_failed_includes();
  config.resolve_device("DX-200");
  errors = testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();

  EXPECT_TRUE(retried);
  EXPECT_EQ(errors, "");
  EXPECT_TRUE(config.failed_includes().empty());
  EXPECT_EQ(config.document()["catalogue"], 1);
  EXPECT_EQ(config.document()["more"], 2);
  EXPECT_TRUE(config.document()["devices"]["DX-200"].contains("firmware"));
}

// The signature is fetched within the resolution's one deadline: a silent signature server holds
// the start-up no longer than the deadline, not to the transfer's stall time-out.
TEST_F(SignedConfiguration, SilentSignatureServerIsBoundByTheResolutionDeadline) {
  TransferLimits short_deadline = transfer_limits();
  short_deadline.stall_timeout = std::chrono::seconds(10);
  short_deadline.resolution_time_limit = std::chrono::milliseconds(300);
  set_transfer_limits(short_deadline);
  server().misbehave("/d/updater.json.sig", test_support::HttpServer::Misbehaviour::silent);
  sign_with_our_key();

  const auto start = std::chrono::steady_clock::now();
  const ConfigDocument config = load();
  const auto elapsed = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(errors, "Include of " + url("/d/updater.json") + " failed: the signature does not verify (no signature at " +
                        url("/d/updater.json.sig") + ": Download failed: Timeout was reached)\n");
  EXPECT_FALSE(config.document().contains("catalogue"));
  EXPECT_EQ(server().request_count("/d/updater.json"), 1) << "a refused signature is not tried again";
  EXPECT_LT(elapsed, std::chrono::seconds(5));
}

TEST_F(SignedConfiguration, BuildWithoutAKeyMergesEveryDocumentAsBeforeAndAsksForNoSignature) {
  put("/d/updater.json", documents[0].second + " ");
  put("/d/more.json.sig", "not a signature");
  std::filesystem::remove(root() / "d/dx200.json.sig");

  const ConfigDocument config = load();

  EXPECT_EQ(errors, "");
  EXPECT_EQ(config.document()["catalogue"], 1);
  EXPECT_EQ(config.document()["more"], 2);
  EXPECT_TRUE(config.document()["devices"]["DX-200"].contains("firmware"));
  for (const auto& [path, text] : documents) EXPECT_EQ(server().request_count(path + signature_suffix), 0) << path;
}

TEST_F(SignedConfiguration, LocalDocumentNeedsNoSignature) {
  put("/local/updater.json", R"({"local": true})");
  sign_with_our_key();
  ConfigDocument config;
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  config.load({{"#include", {"file://" + (root() / "local/updater.json").string()}}}, 2);
  errors = testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(errors, "");
  EXPECT_EQ(config.document(), json({{"local", true}}));
}

TEST_F(SignedConfiguration, KeyThatCannotBeReadRefusesEveryWebDocument) {
  set_catalogue_key(CatalogueKey("-----BEGIN PUBLIC KEY-----\nbroken\n-----END PUBLIC KEY-----\n"));
  const ConfigDocument config = load();
  EXPECT_EQ(errors, "Include of " + url("/d/updater.json") +
                        " failed: the signature does not verify (the key built into this program is not an Ed25519 "
                        "public key)\n");
  EXPECT_FALSE(config.document().contains("catalogue"));
}

}  // namespace
