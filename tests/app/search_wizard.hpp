#pragma once
// The real wizard with devices from the simulated rig and the catalogue from a loopback HTTP
// server. The search runs inside a private network namespace, so the mDNS method of the built-in
// document asks only the responders the test starts there.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/app/wx_harness.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/test_catalogue.hpp"
#include "update/version_status.hpp"

class wxButton;
class wxCollapsiblePane;
class wxDataViewListCtrl;

namespace app_test {

inline constexpr const char* usb_hint = "Looking for USB devices...";
inline constexpr const char* network_hint = "Looking for network devices...";

// The status texts of the versions page (their wording is pinned by tests/update).
namespace status_text = version_status_text;

// A board identity of the model with its FPGA's hardware revision and installed version (no FPGA
// version when `fpga_fw` is null).
nlohmann::json board_identity(const std::string& model, const std::string& fpga_hw, const nlohmann::json& fpga_fw);
// A chip at bus 1, port `port`, whose board answers with the identity (or stays silent for null).
nlohmann::json board_chip(int port, const nlohmann::json& identity);

using test_support::firmware_package;
using test_support::firmware_set;
using test_support::uart_connections;
// KX-100 (the given firmware), KX-200 (2.0.0) and KX-300 (no firmware), all on the USB-UART.
nlohmann::json catalogue(const nlohmann::json& kx100_firmware);

class SearchWizard : public WizardTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Serves the catalogue, loads the built-in document including it, builds the pages. `edit`
  // changes the document before it is loaded.
  void start(const nlohmann::json& catalogue, const std::function<void(nlohmann::json&)>& edit = {});
  // As start, but the way the program starts: the built-in document to depth 0 and its first page
  // only; the other pages and the web documents follow once the window is up.
  void start_as_program(const nlohmann::json& catalogue, const std::function<void(nlohmann::json&)>& edit = {});
  // Runs the wizard modally; the steps run inside its loop, then the wizard is cancelled.
  void run(const std::function<void()>& steps);
  // Presses Next with the search in the query namespace.
  void next();
  // The id of the page the wizard shows.
  std::string current_page() const;

  // The versions page as the user reads it.
  std::string model_label() const;
  std::string current_version_label() const;
  std::string new_version_label() const;
  std::string status_label() const;
  bool next_enabled() const;
  wxButton* button(const std::string& text) const;
  wxCollapsiblePane* details_pane() const;
  // The label the pane shows (the framework's GTK pane does not report what it was given).
  std::string pane_label() const;
  wxDataViewListCtrl* details_list() const;
  // The rows of the details list: the tick as "[x]" or "[ ]", then the text columns.
  std::vector<std::vector<std::string>> detail_rows() const;

  // Every JSON value written to standard output, in order.
  static std::vector<nlohmann::json> printed_values(const std::string& out);

  std::unique_ptr<test_support::NetnsNetwork> network;
  std::unique_ptr<test_support::HttpServer> server;
  std::filesystem::path root;
  wxWizardPage* first = nullptr;

 private:
  // Serves the catalogue; the built-in document including it, edited.
  nlohmann::json serve_and_include(const nlohmann::json& catalogue, const std::function<void(nlohmann::json&)>& edit);
  std::string grid_label(int row, int column) const;
};

}  // namespace app_test
