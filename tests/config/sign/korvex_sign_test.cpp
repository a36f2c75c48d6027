// korvex-sign as the maker runs it: key pairs, signatures the updater takes, checks and digests,
// with the exit statuses of its manual.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/signature.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/test_signing_key.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string program = KORVEX_BINARY_DIR "/korvex-sign";
const std::string catalogue_text = "{\n  \"devices\": {}\n}\n";

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

class KorvexSign : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "korvex-sign-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    write(at("catalogue.json"), catalogue_text);
  }
  void TearDown() override { fs::remove_all(dir); }

  fs::path at(const std::string& name) const { return dir / name; }

  Outcome run(std::vector<std::string> args) const {
    args.insert(args.begin(), program);
    test_support::ChildProcess child(args);
    const auto status = child.wait_exit(30s);
    return {status.value_or(-1), child.stdout_text(), child.stderr_text()};
  }

  // A key pair made by korvex-sign in the folder.
  void keygen() { ASSERT_EQ(run({"keygen", at("private.pem"), at("public.pem")}).status, 0); }

  fs::path dir;
};

TEST_F(KorvexSign, KeyPairSignsWhatTheUpdaterVerifiesAndThePrivateKeyStaysPrivate) {
  // Whatever the caller's umask, the private key is the owner's alone.
  const mode_t saved = ::umask(0);
  const Outcome made = run({"keygen", at("private.pem"), at("public.pem")});
  ::umask(saved);
  ASSERT_EQ(made.status, 0) << made.err;

  struct stat info {};
  ASSERT_EQ(::stat(at("private.pem").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  const std::string private_pem = read(at("private.pem"));
  ASSERT_NE(private_pem.find("-----BEGIN PRIVATE KEY-----\n"), std::string::npos);
  const std::string private_body = private_pem.substr(28, 40);
  EXPECT_EQ(made.out.find(private_body), std::string::npos);
  EXPECT_EQ(made.err.find(private_body), std::string::npos);

  const Outcome signing = run({"sign", at("private.pem"), at("catalogue.json")});
  ASSERT_EQ(signing.status, 0) << signing.err;
  EXPECT_EQ(signing.out.find(private_body), std::string::npos);
  const auto signature = read_signature(read(at("catalogue.json.sig")));
  ASSERT_TRUE(signature.has_value());
  EXPECT_TRUE(CatalogueKey(read(at("public.pem"))).verifies(catalogue_text, *signature));

  const Outcome verified = run({"verify", at("public.pem"), at("catalogue.json")});
  EXPECT_EQ(verified.status, 0);
  EXPECT_EQ(verified.out, at("catalogue.json").string() + ": the signature verifies\n");
}

TEST_F(KorvexSign, SignatureIsTheOneOpenSslMakesWithTheSameKey) {
  // Ed25519 signatures are deterministic: the same key and bytes give the same 64 bytes.
  const test_support::TestSigningKey key;
  write(at("private.pem"), key.private_pem());
  ASSERT_EQ(run({"sign", at("private.pem"), at("catalogue.json")}).status, 0);
  EXPECT_EQ(read(at("catalogue.json.sig")), key.signature_file_text(catalogue_text));
}

struct VerifyCase {
  std::string name;
  std::string document;   // what catalogue.json holds when checked
  std::string signature;  // "SIGNED" for the signature of the original, "OTHER KEY", "ABSENT", or the text
  std::string err;        // after the document's path
};

void PrintTo(const VerifyCase& c, std::ostream* out) { *out << c.name; }

class KorvexSignVerify : public KorvexSign, public ::testing::WithParamInterface<VerifyCase> {};

TEST_P(KorvexSignVerify, FailsWithStatusOne) {
  const auto& c = GetParam();
  keygen();
  ASSERT_EQ(run({"sign", at("private.pem"), at("catalogue.json")}).status, 0);
  write(at("catalogue.json"), c.document);
  if (c.signature == "OTHER KEY") {
    write(at("catalogue.json.sig"), test_support::TestSigningKey().signature_file_text(catalogue_text));
  } else if (c.signature == "ABSENT") {
    fs::remove(at("catalogue.json.sig"));
  } else if (c.signature != "SIGNED") {
    write(at("catalogue.json.sig"), c.signature);
  }
  const Outcome outcome = run({"verify", at("public.pem"), at("catalogue.json")});
  EXPECT_EQ(outcome.status, 1);
  std::string err = c.err;
  if (const auto sig = err.find("{sig}"); sig != std::string::npos) err.replace(sig, 5, at("catalogue.json.sig"));
  EXPECT_EQ(outcome.err, at("catalogue.json").string() + err + "\n");
  EXPECT_EQ(outcome.out, "");
}

std::string with_changed_byte(std::string text, std::size_t at) {
  text[at] ^= 0x20;
  return text;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, KorvexSignVerify,
    ::testing::Values(
        VerifyCase{"ChangedFirstByte", with_changed_byte(catalogue_text, 0), "SIGNED", ": the signature does not verify"},
        VerifyCase{"ChangedLastByte", with_changed_byte(catalogue_text, catalogue_text.size() - 1), "SIGNED",
                   ": the signature does not verify"},
        VerifyCase{"OneByteMore", catalogue_text + " ", "SIGNED", ": the signature does not verify"},
        VerifyCase{"SignedByAnotherKey", catalogue_text, "OTHER KEY", ": the signature does not verify"},
        VerifyCase{"NoSignatureFile", catalogue_text, "ABSENT", ": no signature: {sig} cannot be read"},
        VerifyCase{"SignatureNotBase64", catalogue_text, "not a signature\n",
                   ": {sig} is not the base64 of 64 bytes"}),
    [](const auto& info) { return info.param.name; });

TEST_F(KorvexSign, KeygenNeverReplacesAKeyFile) {
  write(at("private.pem"), "the maker's only key");
  const Outcome outcome = run({"keygen", at("private.pem"), at("public.pem")});
  EXPECT_EQ(outcome.status, 3);
  EXPECT_EQ(outcome.err, "korvex-sign: " + at("private.pem").string() + " exists; korvex-sign never replaces a key file\n");
  EXPECT_EQ(read(at("private.pem")), "the maker's only key");
  EXPECT_FALSE(fs::exists(at("public.pem")));

  write(at("public2.pem"), "a public key");
  EXPECT_EQ(run({"keygen", at("private2.pem"), at("public2.pem")}).status, 3);
  EXPECT_FALSE(fs::exists(at("private2.pem"))) << "no private key without its public one";
}

TEST_F(KorvexSign, KeysOfTheWrongKindAreRefused) {
  keygen();
  const Outcome sign_with_public = run({"sign", at("public.pem"), at("catalogue.json")});
  EXPECT_EQ(sign_with_public.status, 3);
  EXPECT_EQ(sign_with_public.err, "korvex-sign: " + at("public.pem").string() + " holds no Ed25519 private key\n");
  EXPECT_FALSE(fs::exists(at("catalogue.json.sig")));

  ASSERT_EQ(run({"sign", at("private.pem"), at("catalogue.json")}).status, 0);
  const Outcome verify_with_private = run({"verify", at("private.pem"), at("catalogue.json")});
  EXPECT_EQ(verify_with_private.status, 3);
  EXPECT_EQ(verify_with_private.err, "korvex-sign: " + at("private.pem").string() + " holds no Ed25519 public key\n");

  EXPECT_EQ(run({"sign", at("private.pem"), at("absent.json")}).status, 3);
}

TEST_F(KorvexSign, DigestPrintsTheMembersOfACatalogueEntry) {
  write(at("abc.bin"), "abc");
  const Outcome outcome = run({"digest", at("abc.bin")});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out,
            "\"md5\": \"900150983cd24fb0d6963f7d28e17f72\",\n"
            "\"sha256\": \"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\"\n");
  EXPECT_EQ(run({"digest", at("absent.bin")}).status, 3);
  EXPECT_EQ(run({"digest", dir.string()}).status, 3);
}

struct UsageCase {
  std::string name;
  std::vector<std::string> args;
  int status;
  std::string out;  // found on standard output
  std::string err;  // found on standard error
};

void PrintTo(const UsageCase& c, std::ostream* out) { *out << c.name; }

class KorvexSignUsage : public KorvexSign, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(KorvexSignUsage, ExitStatusAndMessage) {
  const auto& c = GetParam();
  const Outcome outcome = run(c.args);
  EXPECT_EQ(outcome.status, c.status);
  EXPECT_NE(outcome.out.find(c.out), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.err.find(c.err), std::string::npos) << outcome.err;
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, KorvexSignUsage,
    ::testing::Values(UsageCase{"Help", {"--help"}, 0, "korvex-sign sign PRIVATE.pem DOCUMENT", ""},
                      UsageCase{"ShortHelp", {"-h"}, 0, "EXIT STATUS", ""},
                      UsageCase{"Version", {"--version"}, 0, "korvex-sign 1.", ""},
                      UsageCase{"Nothing", {}, 2, "", "Usage: korvex-sign"},
                      UsageCase{"UnknownCommand", {"encrypt", "a"}, 2, "", "unknown command \"encrypt\""},
                      UsageCase{"TooFewOperands", {"sign", "key.pem"}, 2, "", "sign takes PRIVATE.pem DOCUMENT"},
                      UsageCase{"TooManyOperands", {"digest", "a", "b"}, 2, "", "digest takes FILE"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
