// ".sig" texts as a server might send them, read and checked as the include of a web document does
// in a build with a key: only the one canonical text of the document's true signature may let it in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <string>
#include <string_view>

#include "config/signature.hpp"

namespace {

constexpr const char* public_pem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEA+eQfW5kd+6rfkUYdlbW/LmudQReoLRdSfCcvk0ENlXg=\n"
    "-----END PUBLIC KEY-----\n";
constexpr std::string_view document = R"({"devices": {}})";
constexpr std::string_view true_signature =
    "vukp2RboHDcDKTrTwUIQh5+6sJG4gYRckC7l1pT2XSsQHCdoJD3CIA/D/1g/uT6/zTzRjgzXVb69d13ZYgXjCA==";

std::string without_blanks(std::string_view text) {
  std::string result;
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') result += c;
  }
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool key_set = (set_catalogue_key(CatalogueKey(public_pem)), true);
  (void)key_set;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The reader takes a text only when it is the canonical form of the bytes it gives.
  if (const auto signature = read_signature(text)) {
    const std::string written = signature_text(*signature);
    if (written.substr(0, written.size() - 1) != without_blanks(text)) std::abort();
    if (read_signature(written) != signature) std::abort();
  }

  // The same text served as the document's ".sig".
  const auto serve = [text](const std::string&, std::ostream& body, const FetchOptions&) {
    body.write(text.data(), static_cast<std::streamsize>(text.size()));
    return FetchReply{};
  };
  const std::string refusal = signature_refusal("http://127.0.0.1/updater.json", document, serve, FetchOptions{});
  if (refusal.empty() != (without_blanks(text) == true_signature && text.size() <= max_signature_text)) std::abort();
  if (!refusal.empty() && refusal.rfind("the signature does not verify", 0) != 0) std::abort();
  return 0;
}
