// The device search behind the first page: every discovery method of "autoconnect" on a worker
// thread while a progress dialog pulses, then the retry, choice and duplicate checks, and the
// connection of the chosen device.
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <wx/choicdlg.h>
#include <wx/msgdlg.h>
#include <wx/progdlg.h>
#include <wx/utils.h>
#include <wx/wizard.h>

#include "app/app.hpp"
#include "app/wx_text.hpp"
#include "config/catalogue.hpp"
#include "config/diagnostics.hpp"
#include "config/json_utils.hpp"
#include "devices/discovery.hpp"
#include "devices/mdns/net_discovery.hpp"
#include "devices/probe_connection.hpp"

namespace {

using nlohmann::json;

constexpr const char* tool_caption = "Korvex Updater";
constexpr const char* progress_title = "Searching devices";
constexpr const char* progress_first_message = "Preparing";
constexpr int progress_range = 100;
constexpr const char* retry_caption = "Error";
constexpr const char* retry_text = "No device found.\nPlease make sure the device is connected and powered on.";
constexpr const char* retry_label = "Retry";
constexpr const char* choice_text = "Multiple devices found. Choose what to update:";
constexpr const char* duplicate_text = "Please make sure only a single device of one type is connected.";
constexpr const char* connection_failed_text = "Failed to establish connection for '{}'.";

constexpr auto pulse_interval = std::chrono::milliseconds(50);
constexpr int probe_timeout_ms = 1000;

// Runs one discovery method on a worker thread while the progress dialog pulses with its hint; the
// worker is joined (also when pulsing fails) before its result or error is taken.
json run_discovery_method(ConfigDocument& config, VariableTable& variables, const json& entry,
                          wxProgressDialog& progress) {
  std::packaged_task<json(json)> task(
      [&config, &variables](const json& method) { return discover_devices(config, variables, method); });
  std::future<json> result = task.get_future();
  {
    std::jthread worker(std::move(task), entry);
    const wxString hint = to_wx(json_utils::to<std::string>(entry.value("hint", json())));
    do {
      progress.Pulse(hint);
      std::this_thread::sleep_for(pulse_interval);
    } while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready);
  }
  return result.get();
}

// True when two connections of the record share an "id".
bool has_duplicate_connection(const json& record) {
  std::map<std::string, int> uses;
  const auto connections = record.find("connections");
  if (connections == record.end() || connections->is_null()) return false;
  for (const json& connection : *connections) {
    if (++uses[connection.at("id").get<std::string>()] > 1) return true;
  }
  return false;
}

// Each top-level member of the discovered description replaces the catalogue's member of that name.
void take_discovered(json& description, const json& record) {
  if (!record.is_object()) return;
  const auto connections = record.find("connections");
  if (connections == record.end() || !connections->is_array()) return;
  for (const json& discovered : *connections) {
    if (!discovered.is_object() || discovered.value("id", json()) != description.value("id", json())) continue;
    for (const auto& [name, value] : discovered.items()) description[name] = value;
  }
}

bool checked(const json& description) {
  const auto flag = description.find("checked");
  return flag != description.end() && flag->is_boolean() && flag->get<bool>();
}

// Gives the keyboard focus back to the window that had it once the search dialogs are gone: the
// progress dialog disables the wizard, which loses its focused control.
class FocusKeeper {
 public:
  FocusKeeper() : m_window(wxWindow::FindFocus()) {}
  ~FocusKeeper() {
    if (m_window != nullptr && m_window->IsEnabled()) m_window->SetFocus();
  }
  FocusKeeper(const FocusKeeper&) = delete;
  FocusKeeper& operator=(const FocusKeeper&) = delete;

 private:
  wxWindow* m_window;
};

}  // namespace

bool App::search_device() {
  clear_network_variables(m_variables);
  const FocusKeeper focus;
  wxProgressDialog progress(progress_title, progress_first_message, progress_range, m_wizard, wxPD_APP_MODAL);
  wxMessageDialog retry(m_wizard, retry_text, retry_caption, wxOK | wxCANCEL | wxICON_ERROR);
  retry.SetOKLabel(retry_label);

  json collection;
  while (true) {
    {
      wxBusyCursor busy;
      progress.Show();
      progress.Raise();
      const json& methods = m_config.document()["autoconnect"];
      for (const json& entry : methods) {
        json found = run_discovery_method(m_config, m_variables, entry, progress);
        if (!found.is_null()) merge_into(collection, found);
      }
    }
    if (!collection.empty()) break;
    if (retry.ShowModal() != wxID_OK) return false;
  }

  json chosen;
  if (collection.size() == 1) {
    chosen = collection.begin().value();
  } else {
    wxArrayString names;
    for (const auto& [name, record] : collection.items()) names.Add(to_wx(name));
    wxSingleChoiceDialog choice(m_wizard, choice_text, tool_caption, names, nullptr, wxCHOICEDLG_STYLE);
    if (choice.ShowModal() != wxID_OK) return false;
    chosen = collection.at(names[choice.GetSelection()].utf8_string());
  }

  if (has_duplicate_connection(chosen)) {
    wxMessageBox(duplicate_text, tool_caption, wxOK | wxICON_ERROR);
    return false;
  }
  // The variables name the network module of the chosen device, not the last one that answered.
  set_network_variables(m_variables, chosen);
  diagnostics::write_json(chosen);
  m_incompatible = false;
  return connect_device(chosen);
}

bool App::connect_device(const nlohmann::json& given) {
  const json record = given;  // may be m_device itself, which is replaced below
  diagnostics::write_json(record);
  json connections;
  const std::string model = json_utils::to<std::string>(record.at("model"));
  const bool from_catalogue = !model.empty();
  if (from_catalogue) {
    connections = m_config.document()["devices"][model]["connections"];
    if (connections.is_null()) connections = json::array();
    for (json& description : connections) {
      take_discovered(description, record);
      if (checked(description)) continue;
      if (!probe_connection(substitute_variables(description, m_variables), probe_timeout_ms)) {
        const std::string id = json_utils::to<std::string>(description.value("id", json()));
        wxMessageBox(to_wx(fmt::format(fmt::runtime(connection_failed_text), id)), tool_caption,
                     wxOK | wxICON_ERROR);
        return false;
      }
      description["checked"] = true;
    }
  }
  m_device = record;
  if (from_catalogue) m_device["connections"] = std::move(connections);
  m_firmware = compatible_firmware(m_config, m_device);
  return true;
}
