// The FTDI parts the updater opens are listed once, in packaging/ftdi-parts.txt, and the package
// check holds the udev rule against that list and against the demo catalogue
// (scripts/check-udev-rule.py). Here: the list is what the program and its rig know, and the
// check fails on a rule that leaves out a part, whoever names it.
#include <ftdi.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/builtin_config.hpp"
#include "config/config_text.hpp"
#include "devices/connection/connection_params.hpp"
#include "devices/ftdi/ftdi_helpers.hpp"
#include "sim/sim.hpp"
#include "tests/support/child_process.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Part = std::pair<int, int>;  // vendor, product

// The macro names a folder two levels below the source root, and lexically_normal() folds the two
// ".." as text, without asking the file system. The paths below are built from this one when the
// program starts, so it has to stay above them.
const fs::path source_root = (fs::path(KORVEX_TEST_SUPPORT_DIR) / ".." / "..").lexically_normal();
const fs::path parts_file = source_root / "packaging" / "ftdi-parts.txt";
const fs::path packaged_rule = source_root / "packaging" / "70-korvex-updater.rules";
const fs::path check_script = source_root / "scripts" / "check-udev-rule.py";
const fs::path demo_script = source_root / "scripts" / "demo.py";

// A file that can't be opened gives an empty string, not an error, so callers have to notice
// emptiness themselves: listed_parts() then returns an empty set, and json::parse() throws.
std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// "vvvv:pppp  chips" lines of the list; '#' starts a comment line.
std::set<Part> listed_parts() {
  std::set<Part> parts;
  std::istringstream lines(read_text(parts_file));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.front() == '#') continue;
    // The columns are fixed: vendor in characters 0 to 3, product in 5 to 8, both hexadecimal.
    // "0403:6010  FT2232C/D/H" gives {1027, 24592}. A line that is too short or doesn't start with
    // hex digits makes substr() or stoi() throw, which fails the test; a part listed twice counts
    // once.
    parts.emplace(std::stoi(line.substr(0, 4), nullptr, 16), std::stoi(line.substr(5, 4), nullptr, 16));
  }
  return parts;
}

// Lower-case hex padded to four digits, the way the list spells a part, so a part named in a
// failure can be searched for there.
std::string part_text(const Part& part) { return fmt::format("{:04x}:{:04x}", part.first, part.second); }

TEST(FtdiParts, AreTheChipsFoundByFtdisOwnIds) {
  const std::set<Part> listed = listed_parts();
  // An unreadable list also ends up empty, so stop here with the path instead of failing later on
  // a puzzling comparison.
  ASSERT_FALSE(listed.empty()) << parts_file;
  // One chip of each listed part, of FTDI parts with other factory ids (0x6006, an FT4222H) and of
  // ids that are not FTDI's, on ports 1, 2, ...
  std::set<Part> plugged_parts = listed;
  // The set drops the parts that are listed already, so each is plugged once. The last two vary
  // one half of the pair at a time: a foreign product under vendor 0x0403, and product 0x6010
  // under a foreign vendor.
  plugged_parts.insert({{0x0403, 0x6001}, {0x0403, 0x6006}, {0x0403, 0x6010}, {0x0403, 0x6011}, {0x0403, 0x6014},
                        {0x0403, 0x6015}, {0x0403, 0x601c}, {0x0403, 0xcafe}, {0x1234, 0x6010}});
  const std::vector<Part> plugged(plugged_parts.begin(), plugged_parts.end());
  json chips = json::array();
  std::map<std::string, Part> by_key;
  for (std::size_t i = 0; i < plugged.size(); ++i) {
    // The index decides both the port and the key: the chip at index 2 sits on bus 1, port 3, and
    // is looked up again as "1-3".
    chips.push_back({{"vid", plugged[i].first}, {"pid", plugged[i].second}, {"bus", 1}, {"ports", json::array({i + 1})}});
    by_key[fmt::format("1-{}", i + 1)] = plugged[i];
  }
  sim::load_scenario({{"timing", false}, {"chips", chips}});

  // Vendor and product 0: what libftdi finds by FTDI's own ids, as the "uart-*" search asks.
  ftdi_context* ftdi = ftdi_new();
  ftdi_device_list* list = nullptr;
  // The call returns the number of chips found, or a negative value on failure. Zero passes here
  // and is caught by the comparison at the end.
  ASSERT_GE(ftdi_usb_find_all(ftdi, &list, 0, 0), 0);
  std::set<Part> found;
  for (ftdi_device_list* entry = list; entry != nullptr; entry = entry->next) {
    // The key is asked for with the bus to match by_key. at() throws for a location that was never
    // plugged, so an unexpected chip can't slip by. The entries belong to the list, which is why
    // it is freed only after this loop.
    found.insert(by_key.at(device_key(entry->dev, true).value()));
  }
  ftdi_list_free(&list);
  ftdi_free(ftdi);
  // Equality works both ways: it fails for a listed part the search misses and for a found part
  // the list lacks.
  EXPECT_EQ(found, listed);
}

TEST(FtdiParts, HoldTheBuiltInSearchsAndTheRigsScenarios) {
  const std::set<Part> listed = listed_parts();
  // Pairs in a vector, not a set of parts, so that each place using an unlisted part is reported
  // by name.
  std::vector<std::pair<std::string, Part>> named;
  const json builtin = parse_config_text(builtin_config_text());
  for (const json& entry : builtin.at("autoconnect")) {
    if (entry.value("type", "") != "ftdi") continue;
    const UartDiscoveryParams params = read_uart_discovery_params(entry);
    named.emplace_back("built-in search " + entry.value("id", ""), Part{params.vid, params.pid});
  }
  // Without this, a built-in document with no "ftdi" entry would pass by having nothing to
  // compare.
  ASSERT_FALSE(named.empty()) << "the built-in document searches no FTDI chip";
  // Each entry of the folder is parsed as a scenario, so a file that is not JSON, or has no
  // "chips", throws and fails the test.
  for (const auto& item : fs::directory_iterator(source_root / "sim" / "scenarios")) {
    const json scenario = json::parse(read_text(item.path()));
    for (const json& chip : scenario.at("chips")) {
      // Base 0 lets the prefix choose: "0x0403" is read as hex and "1027" as decimal, both 1027,
      // but "0403" would be octal, 259. The ids must be JSON strings; a number makes get() throw.
      const auto id = [&](const char* key) { return std::stoi(chip.at(key).get<std::string>(), nullptr, 0); };
      named.emplace_back(item.path().filename().string(), Part{id("vid"), id("pid")});
    }
  }
  for (const auto& [where, part] : named) {
    EXPECT_TRUE(listed.contains(part)) << where << " uses " << part_text(part) << ", which " << parts_file
                                       << " does not list";
  }
}

// A folder of its own for the files the check reads, removed with them.
class UdevRuleFiles {
 public:
  UdevRuleFiles() {
    // mkdtemp() writes the unique name over the six X's, so it needs a writable string. Its result
    // points into that string, and m_path takes a copy before the string goes.
    std::string pattern = (fs::temp_directory_path() / "korvex-udev-XXXXXX").string();
    m_path = ::mkdtemp(pattern.data());
  }
  ~UdevRuleFiles() {
    // The overload with an error code reports a failed removal without throwing, which a
    // destructor must not do.
    std::error_code ignored;
    fs::remove_all(m_path, ignored);
  }
  // A copy would remove the folder on its own destruction while the original still uses it.
  UdevRuleFiles(const UdevRuleFiles&) = delete;
  UdevRuleFiles& operator=(const UdevRuleFiles&) = delete;

  fs::path write(const std::string& name, const std::string& text) const {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a child process is given its path.
    std::ofstream(m_path / name, std::ios::binary) << text;
    return m_path / name;
  }

 private:
  fs::path m_path;
};

const std::string grant_6010 =
    R"(SUBSYSTEM=="usb", ENV{DEVTYPE}=="usb_device", ATTR{idVendor}=="0403", ATTR{idProduct}=="6010", TAG+="uaccess")"
    "\n";

// An empty text picks the real file, so a case spells out only what it replaces. The message is
// searched for as a part of standard error, which lets cases stop short of the file path that
// follows.
struct RuleCase {
  std::string name;
  std::string rule;       // empty: the packaged rule
  std::string parts;      // empty: the packaged list
  std::string catalogue;  // empty: the demo catalogue
  int status;
  std::string message;    // on standard error ("" for none at all)
};

void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

class UdevRuleCheck : public testing::TestWithParam<RuleCase> {};

TEST_P(UdevRuleCheck, GrantsEveryListedAndEveryNamedPart) {
  const RuleCase& c = GetParam();
  // Declared before the child process, so it is destroyed after it and the files last as long as
  // the check may read them.
  const UdevRuleFiles files;
  std::string catalogue = c.catalogue;
  if (catalogue.empty()) {
    ASSERT_EQ(test_support::run_command({"python3", demo_script.string(), "--print-catalogue"},
                                        std::chrono::seconds(60), &catalogue),
              0);
  }
  test_support::ChildProcess check(
      {"python3", check_script.string(), c.rule.empty() ? packaged_rule.string() : files.write("x.rules", c.rule).string(),
       c.parts.empty() ? parts_file.string() : files.write("parts.txt", c.parts).string(),
       files.write("catalogue.json", catalogue).string()});
  ASSERT_EQ(check.wait_exit(std::chrono::seconds(60)), c.status) << check.stderr_text();
  if (c.message.empty()) {
    // A passing check must also be silent: a warning printed with exit status 0 fails the case.
    EXPECT_EQ(check.stderr_text(), "");
  } else {
    EXPECT_NE(check.stderr_text().find(c.message), std::string::npos) << check.stderr_text();
  }
}

const std::string one_part = "0403:6010  FT2232C/D/H\n";
// Ids come as a number and as text: 1027 is 0x0403. The first connection names no ids at all, so
// only "boot" can bring a part into the check.
const std::string names_6014 =
    R"({"devices": {"X-1": {"connections": [
         {"id": "uart-cli", "type": "ftdi", "params": {}},
         {"id": "boot", "type": "ftdi", "params": {"vid": 1027, "pid": "0x6014", "interface": "1"}}]}}})";
// The spellings the other way round: vendor as text, product as a number, 24592 being 0x6010.
const std::string names_6010 = R"({"devices": {"X-1": {"connections": [
    {"id": "boot", "type": "ftdi", "params": {"vid": "0x0403", "pid": 24592}}]}}})";

// RuleOfTheFT2232Alone fails through the packaged list, since its catalogue names only 6010; the
// next case shortens the list so that only the catalogue can ask for 6014.
// ProductAlternativesInOneRule covers 6001, 6010, 6011, 6014 and 6015 and runs against the
// packaged list, so a part added there beyond these needs adding to this rule too. The last case
// shows that opening the file mode does not count without the "uaccess" tag.
INSTANTIATE_TEST_SUITE_P(
    Rules, UdevRuleCheck,
    testing::Values(
        RuleCase{"PackagedRuleAndDemoCatalogue", "", "", "", 0, ""},
        RuleCase{"RuleOfTheFT2232Alone", grant_6010, "", names_6010, 1,
                 "no rule tags usb 0403:6001 (FT232R, FT245R, listed in"},
        RuleCase{"CatalogueNamesAPartTheRuleLeavesOut", grant_6010, one_part, names_6014, 1,
                 "no rule tags usb 0403:6014 (connection \"boot\" of X-1 in"},
        RuleCase{"ProductAlternativesInOneRule",
                 R"(SUBSYSTEM=="usb", ATTR{idVendor}=="0403", ATTR{idProduct}=="6001|6010|6011|601[45]", TAG+="uaccess")"
                 "\n",
                 "", names_6010, 0, ""},
        RuleCase{"ModeInsteadOfUaccess",
                 R"(SUBSYSTEM=="usb", ATTR{idVendor}=="0403", ATTR{idProduct}=="6010", MODE="0666")"
                 "\n",
                 one_part, names_6010, 1, "no rule tags usb 0403:6010"}),
    [](const testing::TestParamInfo<RuleCase>& info) { return info.param.name; });

}  // namespace
