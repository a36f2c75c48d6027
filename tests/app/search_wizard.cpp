/*
 * Sets up and drives a wizard whose device search meets simulated boards, a network namespace and
 * a firmware catalogue served over HTTP. A test calls start or start_as_program, which serve the
 * catalogue and include it in the offline document, and then run, which carries out the test's
 * steps inside the wizard's event loop. The steps move on with next and read the versions page
 * through the label, button and details accessors. Those look the controls up afresh on each call,
 * so they need the pages to exist already.
 */
#include "tests/app/search_wizard.hpp"

#include "app/versions_page.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/collpane.h>
#include <wx/dataview.h>
#include <wx/app.h>
#include <wx/gbsizer.h>
#include <wx/sizer.h>
#include <wx/utils.h>
#include <wx/wizard.h>

#include "config/diagnostics.hpp"

namespace app_test {
namespace {

using nlohmann::json;

// Short enough to keep a pass quick, long enough for a responder's first answer.
constexpr const char* network_timeout = "1200";

// Together with the process id this keeps folders apart: the id separates test processes running
// side by side, the counter separates tests within one process.
std::atomic<int> search_folder_counter{0};

}  // namespace

// A null firmware version leaves the fw key out altogether instead of writing a null.
json board_identity(const std::string& model, const std::string& fpga_hw, const json& fpga_fw) {
  json fpga = {{"hw", fpga_hw}};
  if (!fpga_fw.is_null()) fpga["fw"] = fpga_fw;
  return {{"model", model}, {"web", "0.9.1"}, {"fpga", fpga}};
}

// A null identity makes a board that is marked silent; otherwise it carries the identity given.
// Only interface A has the board, B has none.
json board_chip(int port, const json& identity) {
  json board = identity.is_null() ? json{{"silent", true}} : json{{"identity", identity}};
  board["model"] = "board-cli";
  return {{"vid", "0x0403"},
          {"pid", "0x6010"},
          {"bus", 1},
          {"ports", {port}},
          {"interfaces", {{"A", board}, {"B", {{"model", "none"}}}}}};
}

// Covers three cases: KX-100 with the caller's firmware, KX-200 with a fixed 2.0.0, and KX-300
// with connections but no firmware key.
json catalogue(const json& kx100_firmware) {
  return {{"devices",
           {{"KX-100", {{"connections", uart_connections()}, {"firmware", kx100_firmware}}},
            {"KX-200", {{"connections", uart_connections()}, {"firmware", firmware_set({"2.0.0"})}}},
            {"KX-300", {{"connections", uart_connections()}}}}}};
}

void SearchWizard::SetUp() {
  WizardTest::SetUp();
  network = std::make_unique<test_support::NetnsNetwork>(1);
  // The skip returns from SetUp before root is set, yet TearDown still runs, which is why it tests
  // root for being empty.
  if (!network->available()) GTEST_SKIP() << network->unavailable_reason();
  root = std::filesystem::temp_directory_path() /
         ("korvex-search-" + std::to_string(::getpid()) + "-" + std::to_string(search_folder_counter++));
  std::filesystem::create_directories(root);
}

void SearchWizard::TearDown() {
  WizardTest::TearDown();
  server.reset();
  network.reset();
  if (!root.empty()) std::filesystem::remove_all(root);
}

json SearchWizard::serve_and_include(const json& catalogue, const std::function<void(json&)>& edit) {
  std::ofstream(root / "updater.json") << catalogue.dump(2);
  server = std::make_unique<test_support::HttpServer>(root);
  json document = offline_document();
  for (json& method : document["autoconnect"]) {
    if (method["id"] == "net-discovery") method["params"]["timeout"] = network_timeout;
  }
  document["#include"] = json::array({server->url("/updater.json")});
  // The caller's edit comes last, so it can override the shortened timeout and the include as well
  // as the rest of the document.
  if (edit) edit(document);
  return document;
}

void SearchWizard::start(const json& catalogue, const std::function<void(json&)>& edit) {
  make_app(serve_and_include(catalogue, edit), 2);
  first = app->build_pages(app->config().document()["pages"]);
}

// Differs from start in taking the first page from open_wizard, as the program does, instead of
// building the page list here.
void SearchWizard::start_as_program(const json& catalogue, const std::function<void(json&)>& edit) {
  make_app(serve_and_include(catalogue, edit), 0);
  first = app->open_wizard();
}

void SearchWizard::run(const std::function<void()>& steps) {
  wizard->CallAfter([&] {
    // The steps begin once the wizard is on screen and laid out, as a user would see it.
    for (int pass = 0; pass < 40 && !wizard->IsShownOnScreen(); ++pass) {
      wxMilliSleep(25);
      wxTheApp->Yield(true);
    }
    for (int pass = 0; pass < 4; ++pass) {
      wxMilliSleep(25);
      wxTheApp->Yield(true);
    }
    steps();
    // A fatal assertion inside the steps returns only from the steps, so this cancel is still
    // reached and RunWizard can return.
    press(wizard, wxID_CANCEL);
  });
  wizard->RunWizard(first);
}

void SearchWizard::next() {
  // Must live until the press returns, so that the search Next starts runs in the query namespace.
  // Pressing the button directly goes without it.
  const test_support::ThreadNamespace inside(network->query_namespace());
  press(wizard, wxID_FORWARD);
}

std::string SearchWizard::current_page() const {
  for (const auto& [id, page] : app->pages()) {
    if (page == wizard->GetCurrentPage()) return id;
  }
  return {};
}

// Reads the first grid-bag sizer directly under the page's sizer; nested ones are not found.
// Different placeholders tell a cell without a window from a page without a grid.
std::string SearchWizard::grid_label(int row, int column) const {
  wxWindow* page = app->pages().at("versions");
  for (const wxSizerItem* item : page->GetSizer()->GetChildren()) {
    auto* grid = dynamic_cast<wxGridBagSizer*>(item->GetSizer());
    if (grid == nullptr) continue;
    const wxGBSizerItem* cell = grid->FindItemAtPosition(wxGBPosition(row, column));
    return cell != nullptr && cell->GetWindow() != nullptr ? label(cell->GetWindow()) : std::string("<none>");
  }
  return "<no grid>";
}

std::string SearchWizard::model_label() const { return grid_label(0, 1); }
std::string SearchWizard::current_version_label() const { return grid_label(1, 1); }
std::string SearchWizard::new_version_label() const { return grid_label(2, 1); }
std::string SearchWizard::status_label() const {
  // The symbol is drawn, not written: the page says which it drew.
  return dynamic_cast<::VersionsPage*>(app->pages().at("versions"))->shown_status();
}
bool SearchWizard::next_enabled() const { return wizard->FindWindow(wxID_FORWARD)->IsEnabled(); }

// Needs the exact label and returns the first match, or null if the versions page has no such
// button.
wxButton* SearchWizard::button(const std::string& text) const {
  for (wxWindow* window : descendants(app->pages().at("versions"))) {
    if (auto* found = dynamic_cast<wxButton*>(window); found != nullptr && label(found) == text) return found;
  }
  return nullptr;
}

wxCollapsiblePane* SearchWizard::details_pane() const {
  for (wxWindow* window : descendants(app->pages().at("versions"))) {
    if (auto* pane = dynamic_cast<wxCollapsiblePane*>(window)) return pane;
  }
  return nullptr;
}

std::string SearchWizard::pane_label() const {
  // The pane is a GtkExpander; the toolkit is in the process through the framework.
  using ExpanderLabel = const char* (*)(void*);
  // Looked up by name once and kept, so this code needs no GTK header; a failed lookup gives the
  // placeholder below.
  static const auto expander_label = reinterpret_cast<ExpanderLabel>(::dlsym(RTLD_DEFAULT, "gtk_expander_get_label"));
  if (expander_label == nullptr) return "<no GTK>";
  const char* text = expander_label(details_pane()->GetHandle());
  // The expander owns the text, so it is copied; an expander without a label gives an empty
  // string.
  return text == nullptr ? std::string() : std::string(text);
}

wxDataViewListCtrl* SearchWizard::details_list() const {
  for (wxWindow* window : descendants(app->pages().at("versions"))) {
    if (auto* list = dynamic_cast<wxDataViewListCtrl*>(window)) return list;
  }
  return nullptr;
}

std::vector<std::vector<std::string>> SearchWizard::detail_rows() const {
  wxDataViewListCtrl* list = details_list();
  std::vector<std::vector<std::string>> rows;
  for (int row = 0; row < list->GetItemCount(); ++row) {
    // Column 0 is a check box and has to be read as a toggle, so the text loop starts at column 1.
    std::vector<std::string> cells{list->GetToggleValue(static_cast<unsigned>(row), 0) ? "[x]" : "[ ]"};
    for (unsigned column = 1; column < list->GetColumnCount(); ++column) {
      cells.push_back(list->GetTextValue(static_cast<unsigned>(row), column).utf8_string());
    }
    rows.push_back(cells);
  }
  return rows;
}

// Picks out the JSON values framed by two line ends on each side. With {"a":1} framed at the start
// of the output, begin is 2, end is 9 and the scan resumes at 11.
std::vector<json> SearchWizard::printed_values(const std::string& out) {
  std::vector<json> values;
  std::size_t at = 0;
  while ((at = out.find("\n\n", at)) != std::string::npos) {
    const std::size_t begin = at + 2;
    const std::size_t end = out.find("\n\n", begin);
    // An opening pair without a closing one ends the scan, so a value not yet printed to its end
    // is left out.
    if (end == std::string::npos) break;
    // The false argument makes text that is not JSON come back as a discarded value instead of
    // throwing.
    const json value = json::parse(out.substr(begin, end - begin), nullptr, false);
    if (!value.is_discarded()) {
      values.push_back(value);
      at = end + 2;
    } else {
      // Stepping only past the opening pair lets the closing pair of a rejected text open the next
      // value, as when a plain message stands just before a document.
      at = begin;
    }
  }
  return values;
}

}  // namespace app_test
