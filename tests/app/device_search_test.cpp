// Next on the first page: discovery on a worker under a pulsing progress dialog, the retry, choice,
// duplicate and connection-failed dialogs, and the record that reaches the versions page.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <wx/msgdlg.h>
#include <wx/wizard.h>

#include "app/log_box.hpp"
#include "sim/sim.hpp"
#include "tests/app/search_wizard.hpp"
#include "tests/devices/mdns/mdns_test_network.hpp"

namespace app_test {
namespace {

using nlohmann::json;

constexpr const char* retry_text = "No device found.\nPlease make sure the device is connected and powered on.";

void plug(const std::vector<json>& chips) { sim::load_scenario({{"timing", false}, {"chips", chips}}); }

class DeviceSearch : public SearchWizard {
 protected:
  // Probes are recorded and answered by `answer` instead of reaching a module.
  void record_probes(std::vector<json>& probed, bool answer) {
    DeviceAccess access = device_access();
    access.probe = [&probed, answer](const json& description, int, std::stop_token) {
      probed.push_back(description);
      return answer;
    };
    app->session().set_access(access);
  }
};

TEST_F(DeviceSearch, NothingFoundRunsBothMethodsThenRetryRepeatsThemAndCancelStays) {
  plug({});
  start(catalogue(firmware_set({"1.0.0"})));
  BoxRecorder dialogs;
  dialogs.answer = [&](const ShownBox&) { return dialogs.boxes.size() < 2 ? wxID_OK : wxID_CANCEL; };
  ProgressWatcher progress;
  std::string page_after;
  run([&] {
    next();
    page_after = current_page();
  });

  ASSERT_EQ(dialogs.boxes.size(), 2u);
  for (const ShownBox& box : dialogs.boxes) {
    EXPECT_EQ(box.caption, "Error");
    EXPECT_EQ(box.message, retry_text);
    EXPECT_EQ(box.ok_label, "Retry");
    EXPECT_TRUE(box.style & wxICON_ERROR);
    EXPECT_TRUE(box.style & wxCANCEL);
    EXPECT_EQ(box.parent, wizard);
  }
  EXPECT_EQ(progress.titles, std::vector<std::string>{"Searching devices"});
  EXPECT_EQ(progress.messages,
            (std::vector<std::string>{"Preparing", usb_hint, network_hint, usb_hint, network_hint}));
  EXPECT_EQ(page_after, "greeting");
}

// The computer's network is off (this test's namespace has only loopback, so the network search
// cannot open a socket): the board on USB is still found and reaches the versions page; the
// network search's failure goes to the log only.
TEST_F(DeviceSearch, BoardOnUsbIsFoundWithTheNetworkOff) {
  plug({board_chip(4, board_identity("KX-100", "3", "1.2.0"))});
  start(catalogue(firmware_set({"1.3.0"})));
  BoxRecorder dialogs;
  std::string page_after;
  testing::internal::CaptureStderr();
  run([&] {
    press(wizard, wxID_FORWARD);  // outside the test's private network
    page_after = current_page();
  });
  const std::string errors = testing::internal::GetCapturedStderr();

  EXPECT_EQ(page_after, "versions");
  EXPECT_EQ(model_label(), "KX-100");
  EXPECT_TRUE(dialogs.boxes.empty()) << dialogs.boxes.front().message;
  EXPECT_NE(errors.find("The search method net-discovery could not run: Failed to open any client sockets"),
            std::string::npos) << errors;
}

// Nothing found and the network search could not run: "No device found" says so.
TEST_F(DeviceSearch, NoDeviceFoundNamesTheSearchThatCouldNotRun) {
  plug({});
  start(catalogue(firmware_set({"1.0.0"})));
  BoxRecorder dialogs;
  testing::internal::CaptureStderr();
  run([&] { press(wizard, wxID_FORWARD); });
  testing::internal::GetCapturedStderr();

  ASSERT_EQ(dialogs.boxes.size(), 1u);
  EXPECT_EQ(dialogs.boxes[0].message,
            std::string(retry_text) +
                "\n\nThe search for network devices could not run: this computer has no network connection on "
                "which to look for them.");
}

TEST_F(DeviceSearch, CancelDuringTheNetworkQueryEndsTheSearchOnTheFirstPage) {
  plug({});
  // A web document's time-out as long as it can be: only Cancel ends this search soon.
  start(catalogue(firmware_set({"1.0.0"})), [](json& document) {
    for (json& method : document["autoconnect"]) {
      if (method["id"] == "net-discovery") method["params"]["timeout"] = "2147483647";
    }
  });
  BoxRecorder dialogs;
  ProgressCanceller canceller(network_hint);
  std::string page_after;
  run([&] {
    next();
    page_after = current_page();
  });

  EXPECT_TRUE(canceller.pressed);
  // Had the query run to its end, "No device found" would have been asked.
  EXPECT_TRUE(dialogs.boxes.empty());
  EXPECT_EQ(page_after, "greeting");
}

TEST_F(DeviceSearch, OneBoardIsConnectedAndFillsTheVersionsPage) {
  plug({board_chip(4, board_identity("KX-100", "3", "1.2.0"))});
  start(catalogue(firmware_set({"1.3.0", "1.2.0"})));
  BoxRecorder dialogs;
  std::string page_after;
  int page_bottom = 0;
  int buttons_top = 0;
  testing::internal::CaptureStdout();
  run([&] {
    next();
    page_after = current_page();
    save_screenshot(wizard, "versions");  // lets the wizard lay itself out again
    page_bottom = wizard->GetCurrentPage()->GetRect().GetBottom();
    buttons_top = wizard->FindWindow(wxID_FORWARD)->GetPosition().y;
  });
  const auto printed = printed_values(testing::internal::GetCapturedStdout());

  EXPECT_TRUE(dialogs.boxes.empty());
  EXPECT_TRUE(dialogs.choices.empty());
  EXPECT_EQ(page_after, "versions");
  EXPECT_EQ(model_label(), "KX-100");
  EXPECT_EQ(current_version_label(), "1.2.0");
  EXPECT_EQ(new_version_label(), "1.3.0 (latest)");
  EXPECT_EQ(status_label(), status_text::latest);
  EXPECT_GT(buttons_top, page_bottom) << "the wizard's buttons stay below the page shown";

  // The stored record carries the catalogue's connections, completed by discovery.
  const json& device = app->device();
  ASSERT_EQ(device["connections"].size(), 2u);
  for (const json& connection : device["connections"]) {
    EXPECT_EQ(connection["checked"], true) << connection;
    EXPECT_EQ(connection["params"]["location"], "1-4") << connection;
  }
  EXPECT_EQ(device["web"], json({{"fw", "0.9.1"}}));
  // The chosen record, as discovery made it, reaches standard output before it is connected.
  json found = board_identity("KX-100", "3", "1.2.0");
  found["web"] = {{"fw", "0.9.1"}};
  const json entry = app->config().document()["autoconnect"][0];
  for (const auto& [id, interface] : {std::pair{"uart-cli", "1"}, std::pair{"uart-fpgaflash", "2"}}) {
    json connection = entry;
    connection["id"] = id;
    connection["checked"] = true;
    connection["params"]["interface"] = interface;
    connection["params"]["location"] = "1-4";
    found["connections"].push_back(connection);
  }
  EXPECT_NE(std::find(printed.begin(), printed.end(), found), printed.end()) << found;
}

// A board whose firmware does not answer has no model: it is offered by what it is and where, never
// as an empty row.
TEST_F(DeviceSearch, BoardWithoutAModelIsOfferedByItsUsbPort) {
  plug({board_chip(4, board_identity("KX-100", "3", "1.2.0")), board_chip(5, nullptr)});
  start(catalogue(firmware_set({"1.3.0"})));
  BoxRecorder dialogs;
  dialogs.choose = [](const ShownChoice&) { return std::optional<std::string>(); };
  run([&] { next(); });

  ASSERT_EQ(dialogs.choices.size(), 1u);
  EXPECT_EQ(dialogs.choices[0].items,
            (std::vector<std::string>{"Unknown or blank device on USB port 1-5", "KX-100"}));
}

// "No device found" names the run's log for support, beside Retry and Cancel.
TEST_F(DeviceSearch, NoDeviceFoundNamesTheLog) {
  plug({});
  start(catalogue(firmware_set({"1.0.0"})));
  const std::filesystem::path log = root / "run.log";
  set_run_log_file(log);
  BoxRecorder dialogs;
  run([&] { next(); });
  set_run_log_file({});

  ASSERT_EQ(dialogs.boxes.size(), 1u);
  EXPECT_EQ(dialogs.boxes[0].message, std::string(retry_text) + "\n\nThe log of this run, for support: " + log.string());
}

TEST_F(DeviceSearch, TwoModelsAreOfferedInAscendingOrderAndCancelStaysOnTheFirstPage) {
  plug({board_chip(5, board_identity("KX-200", "3", "2.0.0")), board_chip(4, board_identity("KX-100", "3", "1.2.0"))});
  start(catalogue(firmware_set({"1.3.0"})));
  BoxRecorder dialogs;
  dialogs.choose = [&](const ShownChoice&) {
    return dialogs.choices.size() == 1 ? std::optional<std::string>() : std::optional<std::string>("KX-200");
  };
  std::vector<std::string> pages;
  run([&] {
    next();
    pages.push_back(current_page());
    next();
    pages.push_back(current_page());
  });

  ASSERT_EQ(dialogs.choices.size(), 2u);
  const ShownChoice& choice = dialogs.choices[0];
  EXPECT_EQ(choice.caption, "Korvex Updater");
  EXPECT_EQ(choice.message, "Multiple devices found. Choose what to update:");
  EXPECT_EQ(choice.items, (std::vector<std::string>{"KX-100", "KX-200"}));
  EXPECT_EQ(choice.parent, wizard);
  EXPECT_TRUE(dialogs.boxes.empty());
  EXPECT_EQ(pages, (std::vector<std::string>{"greeting", "versions"}));
  EXPECT_EQ(model_label(), "KX-200");
  EXPECT_EQ(new_version_label(), "2.0.0 (latest)");
}

TEST_F(DeviceSearch, MergedRecordWithADuplicateConnectionIsRefused) {
  plug({board_chip(4, board_identity("KX-100", "3", "1.2.0"))});
  // Two USB methods find the same board: the merged record holds each UART connection twice.
  start(catalogue(firmware_set({"1.3.0"})), [](json& document) {
    json& methods = document["autoconnect"];
    methods.insert(methods.begin(), methods[0]);
  });
  BoxRecorder dialogs;
  std::string page_after;
  run([&] {
    next();
    page_after = current_page();
  });

  ASSERT_EQ(dialogs.boxes.size(), 1u);
  EXPECT_EQ(dialogs.boxes[0].caption, "Korvex Updater");
  EXPECT_EQ(dialogs.boxes[0].message, "Please make sure only a single device of one type is connected.");
  EXPECT_TRUE(dialogs.boxes[0].style & wxICON_ERROR);
  EXPECT_TRUE(dialogs.choices.empty());
  EXPECT_EQ(page_after, "greeting");
}

TEST_F(DeviceSearch, CatalogueConnectionWhoseProbeFailsIsNamedAndThePageStays) {
  plug({board_chip(4, board_identity("KX-100", "3", "1.2.0"))});
  json with_dante = catalogue(firmware_set({"1.3.0"}));
  with_dante["devices"]["KX-100"]["connections"].push_back(
      {{"id", "dante-telnet-flash"}, {"type", "telnet"}, {"params", {{"hostname", "$HOSTNAME"}, {"port", "23"}}}});
  start(with_dante);
  // The module does not answer the login.
  std::vector<json> probed;
  record_probes(probed, false);
  BoxRecorder dialogs;
  ProgressWatcher progress;
  std::string page_after;
  run([&] {
    next();
    page_after = current_page();
  });

  // The login is tried off the window's thread, under a dialog with Cancel.
  EXPECT_NE(std::find(progress.messages.begin(), progress.messages.end(), "Connecting to the device..."),
            progress.messages.end());
  ASSERT_EQ(dialogs.boxes.size(), 1u);
  EXPECT_EQ(dialogs.boxes[0].caption, "Korvex Updater");
  // Plain words; the connection's id behind Details.
  EXPECT_EQ(dialogs.boxes[0].message, "The device was found, but its network module does not answer.\n\n"
                                      "Check that the device's network port is connected to the same network as "
                                      "this computer. If the device was switched on just now, wait a minute, then "
                                      "press Next to search again.");
  EXPECT_EQ(dialogs.boxes[0].details, "Failed to establish connection for 'dante-telnet-flash'.");
  EXPECT_TRUE(dialogs.boxes[0].style & wxICON_ERROR);
  EXPECT_EQ(probed.size(), 1u);
  EXPECT_EQ(page_after, "greeting");
  EXPECT_TRUE(app->device().is_null()) << "a failed probe stores nothing";
}

// A network module announced by mDNS in the test's own network, recognised by the catalogue.
class NetworkDeviceSearch : public DeviceSearch {
 protected:
  void TearDown() override {
    responder.reset();
    DeviceSearch::TearDown();
  }

  std::unique_ptr<test_support::ChildProcess> responder;
};

TEST_F(NetworkDeviceSearch, HostnameIsSubstitutedForTheProbeButKeptInTheStoredRecord) {
  plug({});
  const json module = mdns_test::service("Korvex DX 1", "korvex-dx-1.local.", {{"mf", "Korvex"}, {"model", "DX200"}});
  responder = std::make_unique<test_support::ChildProcess>(test_support::NetnsNetwork::command_in(
      network->peer_namespace(0), {mdns_test::python, std::string(KORVEX_TEST_SUPPORT_DIR) + "/mdns_responder.py",
                                   test_support::NetnsNetwork::peer_address(0), json::array({module}).dump()}));
  ASSERT_TRUE(responder->wait_for_line("READY", mdns_test::responder_start_limit).has_value())
      << responder->stderr_text();

  json dante = {{"id", "dante-telnet-flash"},
                {"params", {{"hostname", "$HOSTNAME"}, {"port", "23"}, {"username", "root"}, {"password", "secret"}}}};
  json with_module = catalogue(firmware_set({"1.3.0"}));
  with_module["devices"]["DX-NET"] = {
      {"connections",
       json::array({{{"id", "net-discovery"}, {"params", {{"SRV", "_netaudio-cmc._udp.local"}, {"TXT", {{"model", "DX2.*"}}}, {"timeout", "1200"}}}},
                    dante})},
      {"firmware", firmware_set({"4.1.0"})}};
  start(with_module);
  std::vector<json> probed;
  record_probes(probed, true);
  BoxRecorder dialogs;
  std::string page_after;
  run([&] {
    next();
    page_after = current_page();
  });

  EXPECT_TRUE(dialogs.boxes.empty());
  EXPECT_EQ(page_after, "versions");
  EXPECT_EQ(model_label(), "DX-NET");
  ASSERT_EQ(probed.size(), 1u);
  EXPECT_EQ(probed[0]["params"]["hostname"], "korvex-dx-1.local.");
  const json& connections = app->device()["connections"];
  ASSERT_EQ(connections.size(), 2u);
  EXPECT_EQ(connections[0]["params"]["ip"], test_support::NetnsNetwork::peer_address(0));
  EXPECT_EQ(connections[1]["params"]["hostname"], "$HOSTNAME");
  EXPECT_EQ(connections[1]["checked"], true);

  // A second connection of the stored record does not probe again.
  EXPECT_TRUE(app->connect_device(app->device()));
  EXPECT_EQ(probed.size(), 1u);
}

}  // namespace
}  // namespace app_test
