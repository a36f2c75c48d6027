// Peak memory per megabyte of web document, for the shapes that cost the most tree per byte of
// text. Each figure comes from a child process (VmHWM of /proc/self/status, less what the child
// held when it began):
//   library      the JSON library's own parser on the text, without any bound (what a document
//                of that shape would cost if nothing bounded it; 8 MiB, to spare the machine);
//   start-up     the include resolution of a start-up on a 32 MiB document of that shape, served
//                from memory, with the diagnostics written to /dev/null and the merged document
//                written once more at the end, as the updater does before its window appears.
// The element allowance refuses a document once it passes a million elements, so the start-up
// figure stays low for the shapes that are nearly all structure; the heaviest tree it accepts is
// the last shape, long strings up to the allowance.
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/config_document.hpp"
#include "config/diagnostics.hpp"
#include "config/fetch_url.hpp"
#include "config/include_resolver.hpp"
#include "tests/support/array_document.hpp"
#include "tests/support/peak_memory.hpp"

namespace {

constexpr std::size_t library_bytes = std::size_t{8} << 20;
constexpr double mebibyte = 1 << 20;

struct Shape {
  const char* name;
  std::string item;
};

double per_mebibyte(const test_support::PeakMemory& memory, std::size_t bytes) {
  return (static_cast<double>(memory.peak_bytes - memory.start_bytes) / mebibyte) / (static_cast<double>(bytes) / mebibyte);
}

void measure(const Shape& shape) {
  const std::string small = test_support::array_document(shape.item, library_bytes);
  const auto library = test_support::peak_memory_of([&] {
    const nlohmann::json tree = nlohmann::json::parse(small, nullptr, true, true);
    if (tree.empty()) std::abort();
  });

  const std::string large = test_support::array_document(shape.item, max_document_bytes);
  const auto serve = [&large](const std::string&, std::ostream& body, const FetchOptions& options) {
    if (large.size() > options.max_bytes) throw std::runtime_error("Download failed: too large");
    body.write(large.data(), static_cast<std::streamsize>(large.size()));
    return FetchReply{0, 200};
  };
  const auto start_up = test_support::peak_memory_of([&] {
    IncludeResolver resolver(true, serve);
    const nlohmann::json builtin = {{"toolname", "Korvex Updater"}, {"#include", {"http://bench/shape.json"}}};
    const nlohmann::json document = resolver.resolve(builtin, "", 2);
    diagnostics::write_json(document);
  });

  fmt::print("{:<34} library {:6.0f} MiB per MiB ({:5.0f} MiB for 8 MiB)   start-up {:5.1f} MiB per MiB "
             "({:4.0f} MiB peak for 32 MiB){}\n",
             shape.name, per_mebibyte(library, small.size()), (library.peak_bytes - library.start_bytes) / mebibyte,
             per_mebibyte(start_up, large.size()), start_up.peak_bytes / mebibyte,
             start_up.failure.empty() ? "" : "  failed: " + start_up.failure);
}

}  // namespace

int main() {
  const std::vector<Shape> shapes = {
      {"[{},{},...]", "{}"},
      {"[[],[],...]", "[]"},
      {"[0,0,...]", "0"},
      {R"([{"":{}},...])", R"({"":{}})"},
      {"file entries", R"({"file":"$BASEURL/firmware/main.bin","md5":"0123456789abcdef0123456789abcdef",)"
                       R"("version":"1.0","method":"stm32flasher","hw_constraint":{"main":{"min":"2"}}})"},
      {"long strings up to the allowance", R"({"k":")" + std::string(95, 's') + R"("})"},
  };
  fmt::print("peak resident memory above the child's start, per MiB of document text\n");
  for (const Shape& shape : shapes) measure(shape);
  return 0;
}
