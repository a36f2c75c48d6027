// The peak memory of a start-up under web documents built to cost memory. These figures run in the
// plain build only: the address sanitizer's shadow memory would be counted as resident too.
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config_document.hpp"
#include "config/diagnostics.hpp"
#include "config/fetch_url.hpp"
#include "tests/config/web_fixture.hpp"
#include "tests/support/array_document.hpp"
#include "tests/support/peak_memory.hpp"

namespace {

using nlohmann::json;

// A start-up (load at depth 2, the merged document written out) against web documents built to
// cost memory; its peak resident memory is read from /proc in a child process.
struct MemoryCase {
  std::string name;
  std::string item;   // repeated in an array up to the document size
  int includes;       // documents of that shape included side by side
};

void PrintTo(const MemoryCase& c, std::ostream* out) { *out << c.name; }

class StartUpMemory : public WebFixture, public ::testing::WithParamInterface<MemoryCase> {};

constexpr std::uint64_t start_up_memory_bound = std::uint64_t{512} << 20;

TEST_P(StartUpMemory, StaysUnder512MiB) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's shadow memory is counted as resident too";
#endif
  const MemoryCase& c = GetParam();
  put("/shape.json", test_support::array_document(c.item, max_document_bytes));
  std::vector<std::string> urls;
  for (int i = 0; i < c.includes; ++i) urls.push_back(url("/shape.json"));

  const test_support::PeakMemory memory = test_support::peak_memory_of([&] {
    ConfigDocument config;
    config.load({{"toolname", "Korvex Updater"}, {"#include", urls}}, 2);
    diagnostics::write_json(config.document());
  });

  EXPECT_EQ(memory.failure, "");
  EXPECT_LT(memory.peak_bytes, start_up_memory_bound);
  std::printf("%s: resident %.0f MiB at the start, peak %.0f MiB\n", c.name.c_str(),
              static_cast<double>(memory.start_bytes) / (1 << 20), static_cast<double>(memory.peak_bytes) / (1 << 20));
}

INSTANTIATE_TEST_SUITE_P(
    HostileDocuments, StartUpMemory,
    ::testing::Values(MemoryCase{"EmptyObjects", "{}", 1},
                      MemoryCase{"EmptyArrays", "[]", 1},
                      MemoryCase{"ThreeIncludesOfEmptyObjects", "{}", 3},
                      MemoryCase{"ObjectsWithAnObjectMember", R"({"":{}})", 1},
                      // About 999,000 elements in 32 MiB: accepted whole, the heaviest tree allowed.
                      MemoryCase{"LongStringsUpToTheElementLimit",
                                 R"({"k":")" + std::string(95, 's') + R"("})", 1}),
    [](const auto& info) { return info.param.name; });

}  // namespace
