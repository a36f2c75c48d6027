// The device session: discovery methods on a worker while the caller pulses, the merge of their
// collections, the choice of a record (duplicates refused, variables set), its connections
// completed from the catalogue and probed, and the model override.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/transfer.hpp"
#include "devices/mdns/net_discovery.hpp"
#include "tests/update/session_fixture.hpp"

namespace update_test {
namespace {

using nlohmann::json;
using Result = ConnectOutcome::Result;

// Three board models on the same two UART connections and one network module. KX-300 has no
// firmware at all, and KX-100 has two versions, so a test can tell from the size or the newest
// version which set the session holds. The override cases further down repeat these version
// numbers and must change with them.
json catalogue() {
  return {{"KX-100", {{"connections", uart_connections()}, {"firmware", firmware_set({"1.3.0", "1.2.0"})}}},
          {"KX-200", {{"connections", uart_connections()}, {"firmware", firmware_set({"2.0.0"})}}},
          {"KX-300", {{"connections", uart_connections()}}},
          {"DX-NET",
           {{"connections", json::array({{{"id", "net-discovery"}, {"params", {{"TXT", {{"model", "DX2.*"}}}}}},
                                         dante_connection()})},
            {"firmware", firmware_set({"4.1.0"})}}}};
}

// The tests set what discovery and probes answer through found, fails and probe_answer, and read
// from methods_run and probed what the session asked for.
class DeviceSearch : public SessionTest {
 protected:
  void SetUp() override { load(catalogue()); }

  // A search pass whose pulses are recorded.
  json search() {
    DeviceSession::SearchHooks hooks;
    hooks.pulse = [this](const std::string& hint) {
      // The same hint comes again at each pulse, so only a change is recorded; otherwise the list
      // would depend on how long a method ran.
      if (pulses.empty() || pulses.back() != hint) pulses.push_back(hint);
      // True lets the search go on; false would cancel it.
      return true;
    };
    hooks.pulse_interval = std::chrono::milliseconds(1);
    return session.search_pass(hooks);
  }

  std::vector<std::string> pulses;
};

TEST_F(DeviceSearch, NothingFoundRunsEveryMethodInOrderWithItsHint) {
  // A pass without finds gives null and not an empty object.
  EXPECT_TRUE(search().is_null());
  // Three models carry UART connections, yet "uart-*" runs once: methods are run per kind of
  // search, not per catalogue entry.
  EXPECT_EQ(methods_run, (std::vector<std::string>{"uart-*", "net-discovery"}));
  EXPECT_EQ(pulses, (std::vector<std::string>{"Looking for USB devices...", "Looking for network devices..."}));
}

TEST_F(DeviceSearch, OneBoardIsStoredWithTheCatalogueConnectionsCompletedByDiscovery) {
  found["uart-*"] = {{"KX-100", board_record("KX-100", "3", "1.2.0")}};
  const json collection = search();
  ASSERT_EQ(collection.size(), 1u);

  EXPECT_EQ(session.choose(collection["KX-100"]).result, Result::connected);
  EXPECT_TRUE(probed.empty()) << "discovery has checked both connections";
  const json& device = session.device();
  EXPECT_EQ(device["model"], "KX-100");
  EXPECT_EQ(device["web"], json({{"fw", "0.9.1"}}));
  ASSERT_EQ(device["connections"].size(), 2u);
  for (const json& connection : device["connections"]) {
    EXPECT_EQ(connection["checked"], true) << connection;
    // The catalogue's parameters hold only vid, pid and interface, so the location must come from
    // the record that discovery made.
    EXPECT_EQ(connection["params"]["location"], "1-4") << connection;
  }
  // The board's FPGA hardware 3 meets every constraint: both packages stay.
  EXPECT_EQ(session.firmware().size(), 2u);
}

// A model's entry kept in a document of its own, as a catalogue may split it.
TEST_F(DeviceSearch, ModelEntryInItsOwnDocumentGivesItsConnectionsAndFirmware) {
  // The process id keeps test processes running side by side from sharing the file.
  const std::filesystem::path entry_file =
      std::filesystem::temp_directory_path() / ("korvex-split-entry-" + std::to_string(::getpid()) + ".json");
  std::ofstream(entry_file) << json({{"connections", uart_connections()}, {"firmware", firmware_set({"1.3.0"})}});
  json split = catalogue();
  // The include replaces the whole entry, so connections and firmware can come only from the file.
  split["KX-100"] = {{"#include", json::array({"file://" + entry_file.string()})}};
  load(split);
  json record = board_record("KX-100", "3", "1.2.0");
  record["connections"] = json::array();  // nothing learnt by discovery: every connection is probed
  const ConnectOutcome outcome = session.choose(record);
  // Removed before the checks, so what they see must already be held by the session.
  std::filesystem::remove(entry_file);

  EXPECT_EQ(outcome.result, Result::connected);
  EXPECT_EQ(session.device()["connections"].size(), 2u) << session.device();
  EXPECT_EQ(probed.size(), 2u);
  // The shared catalogue has two versions for this model; a single one shows that the file's set
  // is in use.
  EXPECT_EQ(session.firmware().size(), 1u);
}

TEST_F(DeviceSearch, TwoModelsAreOfferedByNameInAscendingOrder) {
  found["uart-*"] = {{"KX-200", board_record("KX-200", "3", "2.0.0")}, {"KX-100", board_record("KX-100", "3", "1.2.0")}};
  // The default nlohmann object keeps its keys sorted, so the order in which the models were
  // reported has no effect on the names below.
  const json collection = search();
  std::vector<std::string> names;
  for (const auto& [name, record] : collection.items()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"KX-100", "KX-200"}));
}

TEST_F(DeviceSearch, OneModelFoundTwiceHoldsItsConnectionsTwiceAndIsRefused) {
  found["uart-*"] = {{"KX-100", board_record("KX-100", "3", "1.2.0")}};
  // Both methods report the same record. The merge appends connections under the one model instead
  // of letting the second record replace the first: 2 + 2 = 4.
  found["net-discovery"] = found["uart-*"];
  const json collection = search();
  ASSERT_EQ(collection.size(), 1u);
  EXPECT_EQ(collection["KX-100"]["connections"].size(), 4u);

  EXPECT_EQ(session.choose(collection["KX-100"]).result, Result::duplicate_connection);
  EXPECT_TRUE(session.device().is_null()) << "a refused record is not stored";
  // The duplicates are noticed before the checks begin, so no connection is opened for a record
  // that will be refused.
  EXPECT_TRUE(probed.empty());
}

TEST_F(DeviceSearch, ModuleThatAnswersOnlyOverIpv6IsRefusedWithTheReason) {
  json record = module_record("DX-NET", "dx-1.local", "fe80::1");
  // The reason travels inside the connection itself, and choose hands it on as the outcome's
  // refusal. The expected sentence is written out below, so a change of wording shows up here.
  record["connections"][0]["refusal"] = text_ipv6_only;
  const ConnectOutcome outcome = session.choose(record);
  EXPECT_EQ(outcome.result, Result::refused);
  EXPECT_EQ(outcome.refusal, "This module answers only over IPv6, which the update cannot use yet.");
  EXPECT_TRUE(session.device().is_null()) << "a refused record is not stored";
  EXPECT_TRUE(probed.empty());
}

// A method that cannot run (the network search without a network) neither ends the search nor
// throws away what the other methods found: a board on USB is found with the network off.
TEST_F(DeviceSearch, MethodThatCannotRunKeepsWhatTheOthersFound) {
  found["uart-*"] = {{"KX-100", board_record("KX-100", "3", "1.2.0")}};
  fails["net-discovery"] = "Failed to open any client sockets";
  // The session also reports the problem on standard error; capturing it allows the text to be
  // checked. A capture must be ended by GetCapturedStderr before another can start.
  testing::internal::CaptureStderr();
  const json collection = search();
  const std::string errors = testing::internal::GetCapturedStderr();

  EXPECT_EQ(methods_run, (std::vector<std::string>{"uart-*", "net-discovery"}));
  ASSERT_TRUE(collection.contains("KX-100"));
  ASSERT_EQ(session.search_problems().size(), 1u);
  EXPECT_EQ(session.search_problems()[0].method_id, "net-discovery");
  EXPECT_EQ(session.search_problems()[0].error, "Failed to open any client sockets");
  EXPECT_NE(errors.find("The search method net-discovery could not run: Failed to open any client sockets"),
            std::string::npos) << errors;

  // The next pass starts with no problems of its own.
  fails.clear();
  search();
  EXPECT_TRUE(session.search_problems().empty());
}

TEST_F(DeviceSearch, FailedProbeNamesTheConnectionAndKeepsTheFormerDevice) {
  found["uart-*"] = {{"KX-100", board_record("KX-100", "3", "1.2.0")}};
  ASSERT_TRUE(session.choose(search()["KX-100"]).connected());
  // Copies, because a reference could follow a change in the session and the comparisons at the
  // end would then prove nothing.
  const json former = session.device();
  const json former_firmware = session.firmware();

  probe_answer = [](const json&) { return false; };
  json module = module_record("DX-NET", "korvex-dx-1.local.", "10.0.0.2");
  const ConnectOutcome outcome = session.choose(module);
  EXPECT_EQ(outcome.result, Result::connection_failed);
  EXPECT_EQ(outcome.failed_connection, "dante-telnet-flash");
  // Discovery has settled the module's first connection, so only the telnet one is probed. The
  // count also covers the board chosen before, which needed no probe.
  ASSERT_EQ(probed.size(), 1u);
  EXPECT_EQ(session.device(), former);
  // Device and firmware are replaced together, so a failed choice leaves a matching pair.
  EXPECT_EQ(session.firmware(), former_firmware);
}

// A description the probe cannot use (parameters it cannot read) fails that connection with the
// probe's reason; the error does not leave the session (it ended the program from the versions
// page's "Override model...").
TEST_F(DeviceSearch, ProbeThatRaisesFailsTheConnectionWithItsReason) {
  found["uart-*"] = {{"KX-100", board_record("KX-100", "3", "1.2.0")}};
  ASSERT_TRUE(session.choose(search()["KX-100"]).connected());
  const json former = session.device();

  // The return type is spelled out because a lambda that only throws would be deduced as void.
  probe_answer = [](const json&) -> bool { throw std::runtime_error("The parameter vid is missing"); };
  const ConnectOutcome outcome = session.choose(module_record("DX-NET", "korvex-dx-1.local.", "10.0.0.2"));
  EXPECT_EQ(outcome.result, Result::connection_failed);
  EXPECT_EQ(outcome.failed_connection, "dante-telnet-flash");
  EXPECT_EQ(outcome.failure_detail, "The parameter vid is missing");
  EXPECT_EQ(session.device(), former);
}

// Cancel while the connections are checked: no further probe, nothing stored.
TEST_F(DeviceSearch, CancelledChecksProbeNoFurtherAndStoreNothing) {
  found["uart-*"] = {{"KX-100", board_record("KX-100", "3", "1.2.0")}};
  ASSERT_TRUE(session.choose(search()["KX-100"]).connected());
  const json former = session.device();
  // Cleared so that the empty list below speaks for the module alone.
  probed.clear();

  // The callback answers false from its first call, so the checks end before the telnet connection
  // is tried.
  const ConnectOutcome outcome =
      session.choose(module_record("DX-NET", "korvex-dx-1.local.", "10.0.0.2"), [] { return false; });
  EXPECT_EQ(outcome.result, Result::cancelled);
  EXPECT_TRUE(probed.empty());
  EXPECT_EQ(session.device(), former);
}

// Cancel while a probe waits on its peer (a module's login): the probe is asked to stop and the
// checks end as cancelled, not after the probe's own time-out.
TEST_F(DeviceSearch, CancelStopsAProbeUnderWay) {
  // Both flags are atomic because the probe and the callback that watches it may run on different
  // threads.
  std::atomic<bool> probe_started{false};
  std::atomic<bool> stopped{false};
  // Replaces the fixture's pair of functions: the first runs a discovery method, the second probes
  // one connection. No search is made here, so the first has nothing to give.
  session.set_access({[](ConfigDocument&, VariableTable&, const json&, std::stop_token) { return json(); },
                      [&](const json&, int, std::stop_token stop) {
                        probe_started = true;
                        // The limit ends the wait when no stop request comes, so a cancel that
                        // does not arrive fails the test instead of hanging it.
                        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                        while (!stop.stop_requested() && std::chrono::steady_clock::now() < limit) {
                          std::this_thread::sleep_for(std::chrono::milliseconds(5));
                        }
                        stopped = stop.stop_requested();
                        // The same answer as a failed probe: the outcome must still be cancelled
                        // and not connection_failed.
                        return false;
                      }});
  // The callback agrees until the probe has started and then answers false, which places the
  // cancel inside the probe.
  const ConnectOutcome outcome = session.choose(module_record("DX-NET", "korvex-dx-1.local.", "10.0.0.2"),
                                                [&] { return !probe_started.load(); });
  EXPECT_TRUE(stopped.load());
  EXPECT_EQ(outcome.result, Result::cancelled);
  EXPECT_TRUE(session.device().is_null());
}

TEST_F(DeviceSearch, HostnameIsSubstitutedForTheProbeButKeptInTheStoredRecord) {
  found["net-discovery"] = {{"DX-NET", module_record("DX-NET", "korvex-dx-1.local.", "10.0.0.2")}};
  ASSERT_TRUE(session.choose(search()["DX-NET"]).connected());

  ASSERT_EQ(probed.size(), 1u);
  EXPECT_EQ(probed[0]["id"], "dante-telnet-flash");
  // The probe receives the connection with the variable filled in. The stored record keeps
  // "$HOSTNAME", so it does not tie the connection to one module's name.
  EXPECT_EQ(probed[0]["params"]["hostname"], "korvex-dx-1.local.");
  // The order is the catalogue's: the discovery connection first, the telnet one second.
  const json& connections = session.device()["connections"];
  ASSERT_EQ(connections.size(), 2u);
  EXPECT_EQ(connections[0]["params"]["ip"], "10.0.0.2");
  EXPECT_EQ(connections[1]["params"]["hostname"], "$HOSTNAME");
  EXPECT_EQ(connections[1]["checked"], true);
  EXPECT_EQ(session.variables().at("$IP"), "10.0.0.2");

  // Connecting the stored record again probes nothing.
  EXPECT_TRUE(session.connect(session.device()).connected());
  // Still the single probe from before: a connection stored as checked is not probed again.
  EXPECT_EQ(probed.size(), 1u);
}

TEST_F(DeviceSearch, NewSearchForgetsTheNetworkModuleOfTheLastOne) {
  ASSERT_TRUE(session.choose(module_record("DX-NET", "korvex-dx-1.local.", "10.0.0.2")).connected());
  ASSERT_EQ(session.variables().count("$HOSTNAME"), 1u);
  // Starting a search is enough to drop the variables, before any method runs. Values left over
  // could otherwise be filled into the connections of the next module.
  session.start_search();
  EXPECT_EQ(session.variables().count("$HOSTNAME"), 0u);
  EXPECT_EQ(session.variables().count("$IP"), 0u);
}

// An empty model matches no catalogue entry, so there is nothing to complete the connections from
// and no firmware to offer. The record is stored with its connections just as discovery gave them.
TEST_F(DeviceSearch, BoardWithoutModelIsStoredUncheckedWithoutFirmware) {
  json blank = board_record("", "3", nullptr);
  blank.erase("fpga");
  ASSERT_TRUE(session.choose(blank).connected());
  EXPECT_TRUE(probed.empty());
  EXPECT_EQ(session.device()["connections"], blank["connections"]);
  EXPECT_TRUE(session.firmware().is_null());
}

TEST_F(DeviceSearch, CallerPulsesWhileTheMethodRunsAndTheWorkerIsJoinedBeforeItsErrorIsTaken) {
  std::atomic<int> pulse_count{0};
  std::atomic<bool> method_ended{false};
  // The method depends on the caller's pulses, so a search that ran it on the calling thread, or
  // pulsed only between methods, would hang here.
  session.set_access({[&](ConfigDocument&, VariableTable&, const json&, std::stop_token) -> json {
                        // The method ends only after the caller has pulsed three times meanwhile.
                        while (pulse_count.load() < 3) std::this_thread::yield();
                        method_ended = true;
                        throw std::runtime_error("json_utils::to<int>: unsupported JSON type");
                      },
                      [](const json&, int, std::stop_token) { return true; }});
  DeviceSession::SearchHooks hooks;
  hooks.pulse_interval = std::chrono::milliseconds(1);
  hooks.pulse = [&](const std::string&) {
    ++pulse_count;
    return true;
  };
  testing::internal::CaptureStderr();
  // An error in a method does not leave search_pass; it is kept as a search problem and the pass
  // gives null.
  EXPECT_TRUE(session.search_pass(hooks).is_null());
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(method_ended.load());
  // Each method run gets this same function and raises, so there can be more than one problem; the
  // first is enough for the check.
  ASSERT_FALSE(session.search_problems().empty());
  EXPECT_EQ(session.search_problems()[0].error, "json_utils::to<int>: unsupported JSON type");
  EXPECT_GE(pulse_count.load(), 3);
}

TEST_F(DeviceSearch, PulseThatThrowsLeavesOnlyOnceTheMethodHasEnded) {
  std::atomic<bool> pulsed{false};
  std::atomic<bool> method_ended{false};
  // The method waits for the first pulse, so the exception is sure to arise while it is still
  // running. Its captures are locals of this test, and a worker that outlived search_pass would
  // use them after their end.
  session.set_access({[&](ConfigDocument&, VariableTable&, const json&, std::stop_token) -> json {
                        while (!pulsed.load()) std::this_thread::yield();
                        method_ended = true;
                        return nullptr;
                      },
                      [](const json&, int, std::stop_token) { return true; }});
  DeviceSession::SearchHooks hooks;
  hooks.pulse = [&](const std::string&) -> bool {
    pulsed = true;
    throw std::runtime_error("the dialog is gone");
  };
  EXPECT_THROW(session.search_pass(hooks), std::runtime_error);
  // Already true when the exception arrives, which shows that the worker was waited for first.
  EXPECT_TRUE(method_ended.load());
}

TEST_F(DeviceSearch, CancelStopsTheMethodRunningAndRunsNoOther) {
  // A plain vector is enough: the worker fills it, and it is read only after search_pass has
  // ended.
  std::vector<std::string> started;
  std::atomic<bool> saw_stop{false};
  session.set_access({[&](ConfigDocument&, VariableTable&, const json& entry, std::stop_token stop) -> json {
                        started.push_back(entry.at("id").get<std::string>());
                        // A method that would wait for ever unless it is asked to stop.
                        while (!stop.stop_requested()) std::this_thread::yield();
                        saw_stop = true;
                        // A board handed over after the stop request is dropped: the pass throws
                        // and returns no collection.
                        return {{"KX-100", board_record("KX-100", "3", "1.2.0")}};
                      },
                      [](const json&, int, std::stop_token) { return true; }});
  int pulse_count = 0;
  DeviceSession::SearchHooks hooks;
  hooks.pulse_interval = std::chrono::milliseconds(1);
  // The user presses Cancel at the third pulse; later pulses still answer false.
  hooks.pulse = [&](const std::string&) { return ++pulse_count < 3; };
  EXPECT_THROW(session.search_pass(hooks), SearchCancelled);
  EXPECT_TRUE(saw_stop.load());
  EXPECT_EQ(started, std::vector<std::string>{"uart-*"});
}

class ModelOverride : public SessionTest {
 protected:
  void SetUp() override { load(catalogue()); }
};

TEST_F(ModelOverride, ChoicesListEveryModelWithItsHardwareFieldsAndTheDevicesOwnTexts) {
  detect(board_record("KX-100", "3", "1.2.0"));
  const ModelTable table = session.override_choices();
  // A model has an "fpga" field when its firmware constrains that hardware. Only the detected
  // model's field is filled, here with "3"; the others are offered empty, and KX-300, without
  // firmware, has no field.
  EXPECT_EQ(table, (ModelTable{{"DX-NET", {{"fpga", ""}}},
                               {"KX-100", {{"fpga", "3"}}},
                               {"KX-200", {{"fpga", ""}}},
                               {"KX-300", {}}}));
}

TEST_F(ModelOverride, ChoicesResolveSplitEntriesAndACancelLeavesTheDeviceAsItWas) {
  const std::filesystem::path entry_file =
      std::filesystem::temp_directory_path() / ("korvex-override-entry-" + std::to_string(::getpid()) + ".json");
  std::ofstream(entry_file) << json({{"connections", uart_connections()}, {"firmware", firmware_set({"2.1.0"})}});
  json split = catalogue();
  split["KX-200"] = {{"#include", json::array({"file://" + entry_file.string()})}};
  load(split);
  detect(board_record("KX-100", "3", "1.2.0"));

  int asked = 0;
  // The first question already cancels, as ++asked < 1 compares 1 with 1. It is asked while the
  // entries are being resolved, so a split entry is needed to get there.
  EXPECT_THROW(session.override_choices([&] { return ++asked < 1; }), TransferCancelled);
  EXPECT_GE(asked, 1);
  EXPECT_EQ(session.device()["model"], "KX-100");

  // Resolved, the split model shows the fields its own document constrains.
  const ModelTable table = session.override_choices([] { return true; });
  std::filesystem::remove(entry_file);
  // The catalogue itself holds only the include for this model, so the field shows that the file's
  // firmware was read.
  EXPECT_EQ(table.at("KX-200"), (ModelFields{{"fpga", ""}}));
  EXPECT_EQ(table.at("KX-100"), (ModelFields{{"fpga", "3"}}));
}

// One override of a detected KX-100 with FPGA hardware 3, and what the session must say
// afterwards.
struct OverrideCase {
  std::string name;
  std::string model;
  // Empty means that no "fpga" field is passed at all, as for a model that has none.
  std::string fpga_hw;
  bool incompatible;
  std::string newest;  // the version selected after the override
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// struct; without it a failure would print the raw bytes of the case.
void PrintTo(const OverrideCase& c, std::ostream* out) { *out << c.name; }

// SetUp is inherited, so each case starts from a freshly loaded catalogue.
class OverrideTo : public ModelOverride, public ::testing::WithParamInterface<OverrideCase> {};

TEST_P(OverrideTo, JudgesCompatibilityAndSelectsTheNewestVersionOfTheNewFirmware) {
  const OverrideCase& c = GetParam();
  detect(board_record("KX-100", "3", "1.2.0"));
  ModelFields fields;
  if (!c.fpga_hw.empty()) fields["fpga"] = c.fpga_hw;
  EXPECT_TRUE(session.override_model(c.model, fields).connected());
  EXPECT_EQ(session.device()["model"], c.model);
  // Judged against the detected board and not against the constraints: hardware 4 meets the
  // minimum of 2 and is still incompatible, because the board reported 3.
  EXPECT_EQ(session.incompatible(), c.incompatible);
  EXPECT_EQ(session.selected_version(), c.newest);
  EXPECT_EQ(session.detected_device()["model"], "KX-100") << "the detected device stays";
}

// Hardware 1 is below the minimum of 2 and loses the FPGA file, but the two "main" files remain,
// so 1.3.0 can still be selected. A model without firmware leaves the selected version empty. The
// case names become parts of test names, so they must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Models, OverrideTo,
                         ::testing::Values(OverrideCase{"SameModelAndHardware", "KX-100", "3", false, "1.3.0"},
                                           OverrideCase{"SameModelOtherHardware", "KX-100", "4", true, "1.3.0"},
                                           OverrideCase{"HardwareBelowEveryConstraintDropsTheFpgaFile", "KX-100", "1",
                                                        true, "1.3.0"},
                                           OverrideCase{"OtherModel", "KX-200", "3", true, "2.0.0"},
                                           OverrideCase{"ModelWithoutFirmware", "KX-300", "", true, ""}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ModelOverride, OverrideWhoseProbeFailsKeepsTheModelButNotTheFirmware) {
  detect(board_record("KX-100", "3", "1.2.0"));
  probe_answer = [](const json&) { return false; };
  const ConnectOutcome outcome = session.override_model("DX-NET", {});
  EXPECT_EQ(outcome.result, Result::connection_failed);
  // No discovery stands behind an override, so the discovery connection is unchecked too and is
  // the first to fail. A module found by a search gets past it and fails at "dante-telnet-flash"
  // instead.
  EXPECT_EQ(outcome.failed_connection, "net-discovery");
  // Unlike a failed choose, a failed override does not bring the former device back.
  EXPECT_EQ(session.device()["model"], "DX-NET");
  EXPECT_EQ(session.selected_version(), "1.3.0") << "the former firmware set stays";
}

}  // namespace
}  // namespace update_test
