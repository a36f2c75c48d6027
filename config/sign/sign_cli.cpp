/*
 * Turns one command line into a run of keygen, sign, verify or digest and an exit status.
 * run_program answers the help and version options itself, then looks the first argument up in the
 * command table, checks the operand count and calls the function found there with the remaining
 * arguments. The count must be checked first, because the functions index their operands without
 * looking at the size. They return done or does_not_verify; a std::exception they let out is
 * printed and becomes failed.
 */
#include "config/sign/sign_cli.hpp"

#include <fcntl.h>

#include <filesystem>
#include <functional>
#include <map>

#include <fmt/format.h>

#include "config/download.hpp"
#include "config/sign/signing_key.hpp"
#include "config/signature.hpp"
#include "config/unique_fd.hpp"

#ifndef KORVEX_VERSION
#error "KORVEX_VERSION must name the program's version"
#endif

namespace sign_cli {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// The literals are joined at compile time, so KORVEX_VERSION has to be a quoted string. The result
// serves as a format string, so it must hold no braces.
constexpr const char* version_line = "korvex-sign " KORVEX_VERSION "\n";
constexpr const char* usage_line = "Usage: korvex-sign keygen|sign|verify|digest ... (korvex-sign --help)\n";
constexpr const char* unknown_command = "korvex-sign: unknown command \"{}\"\n";
constexpr const char* wrong_count = "korvex-sign: {} takes {}\n";
constexpr const char* error_line = "korvex-sign: {}\n";
constexpr const char* keygen_done = "Private key: {} (mode 0600, keep it offline)\nPublic key: {} (build with -DKORVEX_CATALOGUE_KEY={})\n";
constexpr const char* sign_done = "{}\n";
constexpr const char* verifies_line = "{}: the signature verifies\n";
constexpr const char* does_not_verify_line = "{}: the signature does not verify\n";
constexpr const char* no_signature_line = "{}: no signature: {} cannot be read\n";
constexpr const char* not_a_signature_line = "{}: {} is not the base64 of 64 bytes\n";
constexpr const char* not_a_public_key = "{} holds no Ed25519 public key";
constexpr const char* digest_lines = "\"md5\": \"{}\",\n\"sha256\": \"{}\"\n";
constexpr const char* cannot_read_text = "Cannot read {}";

// The suffix is added to the whole name, extension included: "a.json" gives "a.json.sig" in the
// same directory.
fs::path signature_file(const fs::path& document) {
  fs::path file = document;
  file += signature_suffix;
  return file;
}

int keygen(const Args& args, std::FILE* out, std::FILE*) {
  signing::make_key_pair(args[0], args[1]);
  // The build option shows the absolute path, which still names the key when the build runs in
  // another directory.
  fmt::print(out, keygen_done, args[0], args[1], fs::absolute(args[1]).string());
  return done;
}

int sign(const Args& args, std::FILE* out, std::FILE*) {
  const fs::path document = args[1];
  // Reading and signing finish before the signature file is touched, so an error in either leaves
  // an earlier signature as it was.
  const Signature signature = signing::sign_document(args[0], signing::read_file(document));
  signing::replace_file(signature_file(document), signature_text(signature));
  fmt::print(out, sign_done, signature_file(document).string());
  return done;
}

int verify(const Args& args, std::FILE* out, std::FILE* err) {
  const CatalogueKey key(signing::read_file(args[0]));
  // The constructor does not throw for a bad key. Without this test verifies would return false
  // and a wrong key file would end with status 1 instead of 3.
  if (!key.usable()) throw signing::Error(fmt::format(not_a_public_key, args[0]));
  const fs::path document = args[1];
  // Read outside the try block below: an unreadable document is a failure (3), whereas an
  // unreadable signature file means the document does not verify (1).
  const std::string text = signing::read_file(document);
  std::string signature_text;
  try {
    signature_text = signing::read_file(signature_file(document));
  } catch (const signing::Error&) {
    fmt::print(err, no_signature_line, document.string(), signature_file(document).string());
    return does_not_verify;
  }
  const auto signature = read_signature(signature_text);
  if (!signature) {
    fmt::print(err, not_a_signature_line, document.string(), signature_file(document).string());
    return does_not_verify;
  }
  if (!key.verifies(text, *signature)) {
    fmt::print(err, does_not_verify_line, document.string());
    return does_not_verify;
  }
  fmt::print(out, verifies_line, document.string());
  return done;
}

int digest(const Args& args, std::FILE* out, std::FILE*) {
  const UniqueFd file(::open(args[0].c_str(), O_RDONLY | O_CLOEXEC));
  // Opening a directory for reading succeeds on POSIX systems, so directories are turned away
  // separately.
  if (!file || fs::is_directory(args[0])) throw signing::Error(fmt::format(cannot_read_text, args[0]));
  const FileDigests digests = digests_of_descriptor(file.get());
  fmt::print(out, digest_lines, digests.md5, digests.sha256);
  return done;
}

struct Command {
  // The exact number of operands, not a minimum; operand_names is the text shown when the number
  // differs.
  std::size_t operands;
  const char* operand_names;
  std::function<int(const Args&, std::FILE*, std::FILE*)> run;
};

const std::map<std::string, Command, std::less<>>& commands() {
  // Built on the first call. A new command needs its entry here and a mention in usage_line and
  // the manual.
  static const std::map<std::string, Command, std::less<>> table = {
      {"keygen", {2, "PRIVATE.pem PUBLIC.pem", keygen}},
      {"sign", {2, "PRIVATE.pem DOCUMENT", sign}},
      {"verify", {2, "PUBLIC.pem DOCUMENT", verify}},
      {"digest", {1, "FILE", digest}},
  };
  return table;
}

}  // namespace

int run_program(const Args& args, std::FILE* out, std::FILE* err) {
  // The options count only when they stand alone: "sign --help" is taken as sign with one operand
  // and ends as bad usage.
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    // The manual is passed as an argument, so braces in it would be printed as they are.
    fmt::print(out, "{}", manual);
    return done;
  }
  if (args.size() == 1 && args[0] == "--version") {
    fmt::print(out, version_line);
    return done;
  }
  if (args.empty()) {
    fmt::print(err, usage_line);
    return bad_usage;
  }
  const auto command = commands().find(args[0]);
  if (command == commands().end()) {
    fmt::print(err, unknown_command, args[0]);
    fmt::print(err, usage_line);
    return bad_usage;
  }
  // The command name is dropped, so args[0] inside a command function is its first operand.
  const Args operands(args.begin() + 1, args.end());
  if (operands.size() != command->second.operands) {
    fmt::print(err, wrong_count, command->first, command->second.operand_names);
    return bad_usage;
  }
  try {
    return command->second.run(operands, out, err);
  } catch (const std::exception& error) {
    fmt::print(err, error_line, error.what());
    return failed;
  }
}

}  // namespace sign_cli
