// What the versions page says: the status of the selected version against the installed one, the
// labels, and the file rows of the selected package.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/http_server.hpp"
#include "tests/update/session_fixture.hpp"
#include "update/version_status.hpp"

namespace update_test {
namespace {

using nlohmann::json;

// The status line as the user reads it: an emoji, the variation selector U+FE0F, a space, the words.
namespace status {
// These texts are compared whole, so the emoji, the selector and the wording all have to match
// what the page produces.
const std::string no_firmware = "\u274C\uFE0F No firmware available";
const std::string blank_device = "\u26A0\uFE0F Firmware will be installed on an unknown/blank device";
const std::string incompatible = "\u26A0\uFE0F Firmware is incompatible with detected device";
// "Latest" is used when the selected version is the newest in the catalogue, "newer" when it is
// above the installed one but not the newest. The two "already installed" texts differ in the same
// way.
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

// Runs the steps in the order of a user's visit: catalogue, board, an optional choice, then the
// refreshed view. The case's versions must be listed newest first, because the first of them
// stands for the default selection.
TEST_P(StatusTable, JudgesTheSelectedAgainstTheInstalledVersion) {
  const StatusCase& c = GetParam();
  load({{"KX-100", {{"connections", uart_connections()}, {"firmware", firmware_set(c.versions)}}}});
  detect(board_record("KX-100", "3", c.installed));
  EXPECT_EQ(session.versions(), c.versions) << "newest first";
  // Without a choice the session keeps its own selection, which the cases expect to be the newest
  // version.
  if (c.chosen) session.select_version(*c.chosen);
  const VersionsView view = session.refresh_versions();

  EXPECT_EQ(view.model, "KX-100");
  EXPECT_EQ(view.current_version, c.current_label);
  EXPECT_EQ(view.selection.new_version, c.new_label);
  EXPECT_EQ(view.selection.status, c.status);
  EXPECT_TRUE(view.selection.can_continue);
  // The selection is more than a label: the matching package has to be in the device's "install",
  // the member that the update plan reads.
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

// "Already installed" judges every component of the package that the board reports, not only the
// FPGA: a board whose update reached the FPGA but not the controller is still due.
struct PackageCase {
  // The FPGA version is not part of the case, because the test always sets it to the selected
  // version.
  std::string name;
  json controller_fw;  // the "main" component's installed version; null when the board reports none
  std::vector<std::string> versions;
  std::optional<std::string> chosen;
  std::string status;
};

void PrintTo(const PackageCase& c, std::ostream* out) { *out << c.name; }

class WholePackage : public SessionTest, public ::testing::WithParamInterface<PackageCase> {};

TEST_P(WholePackage, IsInstalledOnlyWhenEveryReportedComponentIs) {
  const PackageCase& c = GetParam();
  load({{"KX-100", {{"connections", uart_connections()}, {"firmware", firmware_set(c.versions)}}}});
  // With the FPGA already at the selected version, the controller alone decides whether the
  // package counts as installed.
  json board = board_record("KX-100", "3", c.chosen.value_or(c.versions.front()));
  board["main"] = {{"hw", "1"}};
  // Leaving "fw" out makes a controller that is present but reports no version, which differs from
  // one that reports an old version.
  if (!c.controller_fw.is_null()) board["main"]["fw"] = c.controller_fw;
  detect(board);
  if (c.chosen) session.select_version(*c.chosen);
  const VersionsView view = session.refresh_versions();
  EXPECT_EQ(view.selection.status, c.status);
  EXPECT_TRUE(view.selection.can_continue);
}

// In "ControllerAheadStillDue" the FPGA is at 1.3.0 and the controller at 1.4.0. The controller
// differs from the package, so the package is not installed, but the status stays "latest" and
// does not become a downgrade. In "ControllerBehindAnOlderChoice" the choice of 1.2.0 is not the
// newest version, so the same kind of mismatch reads "newer".
INSTANTIATE_TEST_SUITE_P(
    Components, WholePackage,
    ::testing::Values(PackageCase{"ControllerBehindTheLatest", "1.2.0", {"1.3.0", "1.2.0"}, {}, status::latest},
                      PackageCase{"ControllerBehindAnOlderChoice", "1.1.0", {"1.3.0", "1.2.0"}, "1.2.0", status::newer},
                      PackageCase{"ControllerAheadStillDue", "1.4.0", {"1.3.0"}, {}, status::latest},
                      PackageCase{"EveryComponentCurrent", "1.3.0", {"1.3.0"}, {}, status::latest_installed},
                      PackageCase{"EveryComponentAtTheChoice", "1.2.0", {"1.3.0", "1.2.0"}, "1.2.0",
                                  status::selected_installed},
                      PackageCase{"ControllerNotReportedIsNotJudged", nullptr, {"1.3.0"}, {}, status::latest_installed}),
    [](const auto& info) { return info.param.name; });

TEST(PackageInstalled, EntryWithoutVersionOfAReportedComponentIsNotInstalled) {
  const json device = {{"main", {{"fw", "2"}}}};
  // The device reports "main", but the file entry has no version to compare with it, so the
  // package cannot count as installed.
  EXPECT_FALSE(package_installed(device, {{"components", {{"main", json::array({{{"file", "m.bin"}}})}}}}));
  // The device has no "other" component, so the entry is passed over even though it lacks a
  // version too.
  EXPECT_TRUE(package_installed(device, {{"components", {{"other", json::array({{{"file", "o.bin"}}})}}}}));
  EXPECT_TRUE(package_installed(device, nullptr)) << "nothing selected judges nothing";
}

// The rules before the version comparison, in their order.
struct RuleCase {
  // `selected` is empty when no version is selected. The two flags can both be set, which is how a
  // row shows which rule comes first.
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
  // The installed version is fixed at 1.2.0 and the newest at 1.3.0, so the rows differ only in
  // the selection and the two flags.
  const SelectionStatus status = selection_status("1.2.0", c.selected, "1.3.0", c.blank_device, c.incompatible, true);
  EXPECT_EQ(status.new_version, c.expected.new_version);
  EXPECT_EQ(status.status, c.expected.status);
  EXPECT_EQ(status.can_continue, c.expected.can_continue);
}

// Each row is picked so that a later rule would give another answer. Selecting 1.0.0 would be a
// downgrade from 1.2.0 but reads as a blank device, and selecting 1.2.0 would be "already
// installed" but reads as incompatible. Only an empty selection stops the user from continuing;
// the warnings do not.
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
  // `board_record` always adds "fpga", so it is removed here to get a board that reports neither a
  // model nor an FPGA.
  blank.erase("fpga");
  detect(blank);
  VersionsView view = session.refresh_versions();
  // Without a model there is no catalogue entry to offer versions from, so the page has no rows
  // and cannot continue.
  EXPECT_EQ(view.model, "UNKNOWN");
  EXPECT_EQ(view.selection.new_version, "Not available");
  EXPECT_EQ(view.selection.status, status::no_firmware);
  EXPECT_FALSE(view.selection.can_continue);
  EXPECT_TRUE(view.rows.empty());

  // The override supplies the model and the FPGA hardware that the board did not report. It makes
  // the firmware selectable but must not hide that the board was blank.
  ASSERT_TRUE(session.override_model("KX-100", {{"fpga", "3"}}).connected());
  view = session.refresh_versions();
  EXPECT_EQ(view.model, "KX-100");
  EXPECT_EQ(view.selection.new_version, "1.3.0 (latest)");
  EXPECT_EQ(view.selection.status, status::blank_device);
  session.select_version("1.2.0");
  // Selecting again must not lose the blank state, so the older version gets the same warning as
  // the newest.
  EXPECT_EQ(session.refresh_versions().selection.status, status::blank_device);
}

TEST_F(VersionsPageView, RowsFollowTheComponentsInKeyOrderWithTheInstalledVersions) {
  load({{"KX-100", {{"connections", uart_connections()}, {"firmware", firmware_set({"1.3.0"})}}}});
  json board = board_record("KX-100", "3", "1.2.0");
  // The installed version is a number here and must appear as the text "7" in the rows.
  board["main"] = {{"hw", "1"}, {"fw", 7}};
  detect(board);
  std::vector<std::vector<std::string>> rows;
  for (const FileRow& row : session.refresh_versions().rows) rows.push_back({row.component, row.from, row.to, row.file});
  // "fpga" sorts before "main", so its row comes first. The two files of "main" share the one
  // version that the controller reports, so 7 appears twice.
  EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"FPGA image", "1.2.0", "1.3.0", "fpga-1.3.0.bin"},
                                                         {"Controller", "7", "1.3.0", "main-1.3.0.bin"},
                                                         {"Controller boot loader", "7", "1.3.0", "boot-1.3.0.bin"}}));
}

// The catalogue server does not answer at start-up: the page says where it looked and why it
// failed instead of "No firmware available", and a retry once the server is back finds the firmware.
TEST_F(VersionsPageView, CatalogueThatDidNotLoadIsNamedAndTriedAgain) {
  std::string folder = (std::filesystem::temp_directory_path() / "korvex-catalogue-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer, and
  // `folder` holds the real path only after this call.
  ASSERT_NE(::mkdtemp(folder.data()), nullptr);
  const std::filesystem::path served(folder);
  // The folder is still empty, so a request for catalogue.json is answered with 404 until the test
  // writes the file.
  test_support::HttpServer server(served);
  const json document = {{"autoconnect", json::array()},
                         {"pages", json::array()},
                         {"#include", json::array({server.url("/catalogue.json")})}};
  // Keeps what is printed to stderr during the failed load out of the test output. Each capture
  // has to be ended by its matching Get call.
  testing::internal::CaptureStderr();
  config.load(document, 2);
  detect(board_record("KX-100", "3", "1.2.0"));
  VersionsView view = session.refresh_versions();
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(view.catalogue_failed);
  EXPECT_FALSE(view.selection.can_continue);
  EXPECT_EQ(view.selection.new_version, "Not available");
  // The message names the host without the port or path, and it takes the place of the plain "No
  // firmware available" text.
  EXPECT_EQ(view.selection.status,
            "\u274C\uFE0F The firmware list could not be loaded from 127.0.0.1: the server answered with status 404");

  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the retry asks for it.
  std::ofstream(served / "catalogue.json")
      << json{{"devices", {{"KX-100", {{"connections", uart_connections()}, {"firmware", firmware_set({"1.3.0"})}}}}}}.dump();
  ASSERT_TRUE(session.retry_catalogue().connected());
  // `probed` is not cleared in this test, so this covers the first detection as well as the retry.
  EXPECT_TRUE(probed.empty()) << "the connections the search found and checked are kept";
  view = session.refresh_versions();
  EXPECT_FALSE(view.catalogue_failed);
  EXPECT_EQ(view.selection.status, status::latest);
  EXPECT_EQ(view.selection.new_version, "1.3.0 (latest)");
  // One FPGA file and two controller files, the same three as in the row test above.
  EXPECT_EQ(view.rows.size(), 3u);
  std::filesystem::remove_all(served);
}

// A retry brings the device to where a first search with the whole catalogue would have: the
// network module, known as the device's only through the catalogue, is found again, named by the
// variables and its login connection probed with them.
TEST_F(VersionsPageView, RetryAfterTheCatalogueIsBackSearchesAgainAndConnectsTheModule) {
  std::string folder = (std::filesystem::temp_directory_path() / "korvex-catalogue-XXXXXX").string();
  ASSERT_NE(::mkdtemp(folder.data()), nullptr);
  const std::filesystem::path served(folder);
  test_support::HttpServer server(served);
  const json document = {
      {"autoconnect", json::array({{{"id", "uart-*"}}, {{"id", "net-discovery"}}})},
      {"pages", json::array()},
      {"#include", json::array({server.url("/catalogue.json")})}};
  testing::internal::CaptureStderr();
  config.load(document, 2);
  // The outer key is the method's id and the inner one the model. The lambda reads `found` when it
  // is called, so the retry sees what is set by then.
  found["uart-*"] = {{"KX-100", board_record("KX-100", "3", "1.2.0")}};
  // The board is handed over directly, with no search run first, so the network module is not yet
  // part of the device.
  detect(board_record("KX-100", "3", "1.2.0"));
  EXPECT_TRUE(session.refresh_versions().catalogue_failed);
  testing::internal::GetCapturedStderr();

  json connections = uart_connections();
  // The catalogue now asks for a login connection as well, which can be resolved only with the
  // host name of a discovered module.
  connections.push_back(dante_connection());
  std::ofstream(served / "catalogue.json")
      << json{{"devices", {{"KX-100", {{"connections", connections}, {"firmware", firmware_set({"1.3.0"})}}}}}}.dump();
  found["net-discovery"] = {{"KX-100", module_record("KX-100", "dante-kx100.local", "10.1.2.3")}};
  // Only a probe with the module's own host reaches it.
  probe_answer = [](const json& description) {
    // Any other connection is answered with success. For the login, an unreplaced "$HOSTNAME"
    // would be refused, so a connected outcome proves the substitution took place.
    return description.value("id", "") != "dante-telnet-flash" || description["params"]["hostname"] == "dante-kx100.local";
  };
  // From here on the list holds only the methods that the retry runs.
  methods_run.clear();
  const ConnectOutcome outcome = session.retry_catalogue();

  EXPECT_TRUE(outcome.connected()) << outcome.failed_connection;
  EXPECT_EQ(methods_run, (std::vector<std::string>{"uart-*", "net-discovery"}));
  // Guards the next line, because back() on an empty vector is undefined.
  ASSERT_FALSE(probed.empty());
  // The login comes last in the catalogue's connection list and is expected to be the last one
  // probed.
  EXPECT_EQ(probed.back()["params"]["hostname"], "dante-kx100.local");
  const VersionsView view = session.refresh_versions();
  EXPECT_FALSE(view.catalogue_failed);
  EXPECT_EQ(view.selection.new_version, "1.3.0 (latest)");
  std::filesystem::remove_all(served);
}

TEST_F(VersionsPageView, RecoveryHintComesFromTheModelsCatalogueEntry) {
  load({{"KX-100", {{"connections", uart_connections()}, {"recovery_hint", "Hold SETUP while powering on."}}},
        {"KX-200", {{"connections", uart_connections()}}}});
  detect(board_record("KX-100", "3", "1.2.0"));
  EXPECT_EQ(session.recovery_hint(), "Hold SETUP while powering on.");
  // Detecting a second board replaces the first in the same session, so the hint must follow the
  // new model. A model without one gives an empty text, not the previous hint.
  detect(board_record("KX-200", "3", "1.2.0"));
  EXPECT_EQ(session.recovery_hint(), "");
  EXPECT_TRUE(session.retry_catalogue().connected()) << "nothing failed: nothing to do";
}

struct MissingCase {
  std::string name;
  std::string member;
};

void PrintTo(const MissingCase& c, std::ostream* out) { *out << c.name; }

class FileEntryWithout : public ::testing::TestWithParam<MissingCase> {};

// The entry starts complete and loses exactly one member, so the error can only concern that one.
// The device is an empty object, which shows that the refusal comes from the package alone.
TEST_P(FileEntryWithout, IsRefusedNamingComponentAndMember) {
  json entry = {{"file", "http://h/a.bin"}, {"description", "A"}, {"version", "1"}};
  entry.erase(GetParam().member);
  const json package = {{"components", {{"main", json::array({entry})}}}};
  try {
    package_rows(json::object(), package);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& error) {
    // The component key is part of the message because a package can hold several components with
    // similar entries.
    EXPECT_EQ(std::string(error.what()), "A file entry of component \"main\" has no \"" + GetParam().member + "\"");
  }
}

INSTANTIATE_TEST_SUITE_P(Members, FileEntryWithout,
                         ::testing::Values(MissingCase{"File", "file"}, MissingCase{"Description", "description"},
                                           MissingCase{"Version", "version"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace update_test
