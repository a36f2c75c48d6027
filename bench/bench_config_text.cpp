// How fast a large configuration document parses with the nesting bound, against the JSON
// library's own parser on the same text without any bound: the cost of the bound is the ratio.
// Two 25 MB documents: small objects (the shape that once took quadratic time) and a catalogue of
// file entries. Times are the processor time of this process, so that other work on the machine
// counts as little as it can.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/config_text.hpp"

namespace {


constexpr std::size_t target_bytes = 25'000'000;
constexpr int runs = 3;

std::string small_objects() {
  std::string text = "{\"devices\": [";
  for (int i = 0; text.size() < target_bytes; ++i) {
    if (i > 0) text += ',';
    text += fmt::format("{{\"id\":{},\"a\":{{}}}}", i);
  }
  text += "]}";
  return text;
}

std::string file_entries() {
  std::string text = "{\"devices\": [";
  for (int i = 0; text.size() < target_bytes; ++i) {
    if (i > 0) text += ',';
    text += fmt::format(
        R"({{"file": "$BASEURL/firmware/main-{0}.bin", "md5": "0123456789abcdef0123456789abcdef", )"
        R"("version": "1.{0}", "description": "Main controller firmware {0}", "method": "stm32flasher", )"
        R"("connection": "uart-A", "hw_constraint": {{"main": {{"min": "2", "max": "5"}}}}}})",
        i);
  }
  text += "]}";
  return text;
}

template <typename Parse>
double best_seconds(const std::string& text, Parse&& parse) {
  double best = 1e9;
  for (int run = 0; run < runs; ++run) {
    const std::clock_t start = std::clock();
    const nlohmann::json document = parse(text);
    const double elapsed = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
    if (document["devices"].empty()) std::abort();
    best = std::min(best, elapsed);
  }
  return best;
}

void measure(const char* shape, const std::string& text) {
  const double bounded = best_seconds(text, [](const std::string& t) { return parse_config_text(t); });
  const double library =
      best_seconds(text, [](const std::string& t) { return nlohmann::json::parse(t, nullptr, true, true); });
  const double megabytes = static_cast<double>(text.size()) / 1e6;
  fmt::print("{:.1f} MB of {}: parse_config_text {:.3f} s ({:.0f} MB/s), the library unbounded {:.3f} s, ratio {:.2f}\n",
             megabytes, shape, bounded, megabytes / bounded, library, bounded / library);
}

}  // namespace

int main() {
  fmt::print("processor seconds, best of {} runs\n", runs);
  measure("small objects", small_objects());
  measure("file entries", file_entries());
  return 0;
}
