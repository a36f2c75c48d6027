// What the versions page says: the status of the selected version against the installed one, the
// labels, and the file rows of the selected package.
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/update/session_fixture.hpp"
#include "update/version_status.hpp"

namespace update_test {
namespace {

using nlohmann::json;

// The status line as the user reads it: an emoji, the variation selector U+FE0F, a space, the words.
namespace status {
const std::string no_firmware = "\u274C\uFE0F No firmware available";
const std::string blank_device = "\u26A0\uFE0F Firmware will be installed on an unknown/blank device";
const std::string incompatible = "\u26A0\uFE0F Firmware is incompatible with detected device";
const std::string latest = "\u2139\uFE0F Latest firmware will be installed";
const std::string newer = "\u2139\uFE0F A newer firmware will be installed";
const std::string downgrade = "\u26A0\uFE0F Downgrading: An older version will be installed";
const std::string latest_installed = "\u2705\uFE0F Latest firmware already installed";
const std::string selected_installed = "\u2705\uFE0F Selected firmware already installed";
}  // namespace status

struct StatusCase {
  std::string name;
  json installed;  // FPGA version the board reports; null for none
  std::vector<std::string> versions;
  std::optional<std::string> chosen;  // picked instead of the newest
  std::string current_label;
  std::string new_label;
  std::string status;
};

void PrintTo(const StatusCase& c, std::ostream* out) { *out << c.name; }

class StatusTable : public SessionTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusTable, JudgesTheSelectedAgainstTheInstalledVersion) {
  const StatusCase& c = GetParam();
  load({{"KX-100", {{"connections", uart_connections()}, {"firmware", firmware_set(c.versions)}}}});
  detect(board_record("KX-100", "3", c.installed));
  EXPECT_EQ(session.versions(), c.versions) << "newest first";
  if (c.chosen) session.select_version(*c.chosen);
  const VersionsView view = session.refresh_versions();

  EXPECT_EQ(view.model, "KX-100");
  EXPECT_EQ(view.current_version, c.current_label);
  EXPECT_EQ(view.selection.new_version, c.new_label);
  EXPECT_EQ(view.selection.status, c.status);
  EXPECT_TRUE(view.selection.can_continue);
  EXPECT_EQ(session.device()["install"], firmware_package(c.chosen.value_or(c.versions.front())));
}

INSTANTIATE_TEST_SUITE_P(
    Versions, StatusTable,
    ::testing::Values(
        StatusCase{"NewestIsNewerThanInstalled", "1.2.0", {"1.3.0", "1.2.0"}, {}, "1.2.0", "1.3.0 (latest)", status::latest},
        StatusCase{"ChosenOlderIsTheInstalledOne", "1.2.0", {"1.3.0", "1.2.0"}, "1.2.0", "1.2.0", "1.2.0",
                   status::selected_installed},
        StatusCase{"OnlyTheInstalledVersion", "1.2.0", {"1.2.0"}, {}, "1.2.0", "1.2.0 (latest)", status::latest_installed},
        StatusCase{"ChosenNewerButNotNewest", "1.0.0", {"1.3.0", "1.2.0"}, "1.2.0", "1.0.0", "1.2.0", status::newer},
        StatusCase{"NumericPartsAreNumbers", "1.10", {"1.9"}, {}, "1.10", "1.9 (latest)", status::downgrade},
        StatusCase{"ChosenOlderThanInstalled", "1.3.0", {"1.3.0", "1.2.0"}, "1.2.0", "1.3.0", "1.2.0", status::downgrade},
        StatusCase{"NoInstalledVersionIsOlder", nullptr, {"1.3.0"}, {}, "UNKNOWN", "1.3.0 (latest)", status::latest}),
    [](const auto& info) { return info.param.name; });

// The rules before the version comparison, in their order.
struct RuleCase {
  std::string name;
  std::string selected;
  bool blank_device;
  bool incompatible;
  SelectionStatus expected;
};

void PrintTo(const RuleCase& c, std::ostream* out) { *out << c.name; }

class SelectionRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(SelectionRules, FirstRuleThatHoldsDecides) {
  const RuleCase& c = GetParam();
  const SelectionStatus status = selection_status("1.2.0", c.selected, "1.3.0", c.blank_device, c.incompatible);
  EXPECT_EQ(status.new_version, c.expected.new_version);
  EXPECT_EQ(status.status, c.expected.status);
  EXPECT_EQ(status.can_continue, c.expected.can_continue);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, SelectionRules,
    ::testing::Values(
        RuleCase{"NothingSelectedBeatsEverything", "", true, true, {"Not available", status::no_firmware, false}},
        RuleCase{"BlankDeviceBeatsIncompatible", "1.3.0", true, true, {"1.3.0 (latest)", status::blank_device, true}},
        RuleCase{"BlankDeviceForAnOlderVersion", "1.0.0", true, false, {"1.0.0", status::blank_device, true}},
        RuleCase{"IncompatibleBeatsTheComparison", "1.2.0", false, true, {"1.2.0", status::incompatible, true}}),
    [](const auto& info) { return info.param.name; });

class VersionsPageView : public SessionTest {};

TEST_F(VersionsPageView, BlankBoardOverriddenToAModelIsBlankForEveryVersion) {
  load({{"KX-100", {{"connections", uart_connections()}, {"firmware", firmware_set({"1.3.0", "1.2.0"})}}}});
  json blank = board_record("", "3", nullptr);
  blank.erase("fpga");
  detect(blank);
  VersionsView view = session.refresh_versions();
  EXPECT_EQ(view.model, "UNKNOWN");
  EXPECT_EQ(view.selection.new_version, "Not available");
  EXPECT_EQ(view.selection.status, status::no_firmware);
  EXPECT_FALSE(view.selection.can_continue);
  EXPECT_TRUE(view.rows.empty());

  ASSERT_TRUE(session.override_model("KX-100", {{"fpga", "3"}}).connected());
  view = session.refresh_versions();
  EXPECT_EQ(view.model, "KX-100");
  EXPECT_EQ(view.selection.new_version, "1.3.0 (latest)");
  EXPECT_EQ(view.selection.status, status::blank_device);
  session.select_version("1.2.0");
  EXPECT_EQ(session.refresh_versions().selection.status, status::blank_device);
}

TEST_F(VersionsPageView, RowsFollowTheComponentsInKeyOrderWithTheInstalledVersions) {
  load({{"KX-100", {{"connections", uart_connections()}, {"firmware", firmware_set({"1.3.0"})}}}});
  json board = board_record("KX-100", "3", "1.2.0");
  board["main"] = {{"hw", "1"}, {"fw", 7}};
  detect(board);
  std::vector<std::vector<std::string>> rows;
  for (const FileRow& row : session.refresh_versions().rows) rows.push_back({row.component, row.from, row.to, row.file});
  EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"FPGA image", "1.2.0", "1.3.0", "fpga-1.3.0.bin"},
                                                         {"Controller", "7", "1.3.0", "main-1.3.0.bin"},
                                                         {"Controller boot loader", "7", "1.3.0", "boot-1.3.0.bin"}}));
}

struct MissingCase {
  std::string name;
  std::string member;
};

void PrintTo(const MissingCase& c, std::ostream* out) { *out << c.name; }

class FileEntryWithout : public ::testing::TestWithParam<MissingCase> {};

TEST_P(FileEntryWithout, IsRefusedNamingComponentAndMember) {
  json entry = {{"file", "http://h/a.bin"}, {"description", "A"}, {"version", "1"}};
  entry.erase(GetParam().member);
  const json package = {{"components", {{"main", json::array({entry})}}}};
  try {
    package_rows(json::object(), package);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "A file entry of component \"main\" has no \"" + GetParam().member + "\"");
  }
}

INSTANTIATE_TEST_SUITE_P(Members, FileEntryWithout,
                         ::testing::Values(MissingCase{"File", "file"}, MissingCase{"Description", "description"},
                                           MissingCase{"Version", "version"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace update_test
