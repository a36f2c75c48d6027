// The update run on the programming page: one flasher per ticked file, run on a worker thread
// while the page follows its progress reports.
#include <chrono>
#include <iostream>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <wx/gauge.h>
#include <wx/msgdlg.h>
#include <wx/stattext.h>
#include <wx/utils.h>
#include <wx/wizard.h>

#include "app/app.hpp"
#include "app/wx_text.hpp"
#include "config/diagnostics.hpp"
#include "config/json_utils.hpp"
#include "flashers/flasher_factory.hpp"
#include "flashers/flasher_run.hpp"
#include "flashers/flasher_state.hpp"

namespace {

using nlohmann::json;

constexpr const char* preparing_text = "Preparing...";
constexpr const char* update_successful_text = "Update successful.";
constexpr const char* update_failed_text = "Update failed.";
constexpr const char* cancelled_text = "Cancelled.";
constexpr const char* flasher_caption = "Flasher";
constexpr const char* error_caption = "Error";
constexpr const char* no_connection_text = "No device connection found for ";
constexpr const char* confirm_cancel_text =
    "The device is being updated. Stop the update and close the updater?\n\n"
    "A device whose programming was stopped may not start until it is updated again.";
constexpr const char* confirm_cancel_caption = "Cancel update";

constexpr int gauge_range = 1000;
// While a flasher is silent the page still handles its events this often.
constexpr auto idle_refresh = std::chrono::milliseconds(100);

}  // namespace

std::string App::state_line(IFlasher::State state, std::uint64_t done, std::uint64_t total) {
  return fmt::format("{:15}{:8}/{:8} bytes", flasher_state_text(state), done, total);
}

int App::gauge_value(std::uint64_t progress, std::uint64_t file_count, std::uint64_t base) {
  const std::uint64_t files = file_count == 0 ? 1 : file_count;
  const std::uint64_t value = progress / files + base;
  return static_cast<int>(value < gauge_range ? value : gauge_range);
}

void App::on_run_update(wxCommandEvent&) {
  m_run_active = true;
  m_cancel_requested_by_user = false;
  m_cancel = std::make_unique<CancelToken>();
  if (m_state_text != nullptr) set_bold(m_state_text, false);
  bool result = false;
  try {
    result = run_selected_files();
  } catch (const std::exception& error) {
    m_run_active = false;
    show_update_failure(error);
    close_if_cancelled_by_user();
    return;
  }
  m_run_active = false;
  if (close_if_cancelled_by_user()) return;
  enable_button(m_wizard, wxID_BACKWARD);
  enable_button(m_wizard, wxID_FORWARD);
  if (result) {
    m_state_text->SetLabel(update_successful_text);
    set_bold(m_state_text);
  } else {
    wxMessageBox(cancelled_text, flasher_caption, wxOK | wxICON_WARNING, m_wizard);
  }
  m_wizard->Refresh();
  m_wizard->Update();
  wxYieldIfNeeded();
}

bool App::run_selected_files() {
  const json connections = substitute_variables(m_device["connections"], m_variables);
  const json components = substitute_variables(m_device["install"]["components"], m_variables);
  std::uint64_t base = 0;
  bool result = false;
  if (!components.is_object()) return result;
  for (const auto& [name, files] : components.items()) {
    if (!files.is_array()) continue;
    for (const json& entry : files) {
      if (m_cancel_requested_by_user) return result;
      diagnostics::write_json(entry);
      if (!entry.value("update", false)) continue;
      const std::string path = entry.at("local_path").get<std::string>();
      m_state_text->SetLabel(preparing_text);
      m_gauge->SetValue(0);
      m_gauge->Show();
      const json* connection = nullptr;
      if (connections.is_array()) {
        for (const json& candidate : connections) {
          if (candidate.is_object() && candidate.contains("id") && candidate["id"] == entry.value("connection", json())) {
            connection = &candidate;
            break;
          }
        }
      }
      if (connection == nullptr) {
        throw std::runtime_error(no_connection_text + json_utils::to<std::string>(entry.value("connection", json())));
      }
      result = run_one_flasher(*connection, entry, path, base);
      base += gauge_range / (m_file_count == 0 ? 1 : m_file_count);
    }
  }
  return result;
}

bool App::run_one_flasher(const json& connection, const json& entry, const std::string& path, std::uint64_t base) {
  FlasherRunHooks hooks;
  hooks.idle_interval = idle_refresh;
  hooks.report = [&](const FlasherReport& report) {
    m_state_text->SetLabel(to_wx(state_line(report.state, static_cast<std::uint64_t>(report.done),
                                            static_cast<std::uint64_t>(report.total))));
    m_gauge->SetValue(gauge_value(static_cast<std::uint64_t>(report.per_mille), m_file_count, base));
    m_gauge->Show();
  };
  hooks.idle = [&] {
    m_wizard->Refresh();
    m_wizard->Update();
    wxYieldIfNeeded();
  };
  const bool finished = run_flasher([&] { return make_flasher(connection, entry); }, path, *m_cancel, hooks);
  m_gauge->SetValue(gauge_range);
  return finished;
}

void App::on_wizard_cancel(wxWizardEvent& event) {
  if (!m_run_active) {
    event.Skip();
    return;
  }
  event.Veto();
  if (m_cancel_requested_by_user) return;
  const int answer = wxMessageBox(confirm_cancel_text, confirm_cancel_caption, wxYES_NO | wxNO_DEFAULT | wxICON_WARNING,
                                  m_wizard);
  if (answer != wxYES || !m_run_active) return;
  m_cancel_requested_by_user = true;
  m_cancel->request();
}

bool App::close_if_cancelled_by_user() {
  if (!m_cancel_requested_by_user) return false;
  m_cancel_requested_by_user = false;
  if (m_wizard->IsModal()) {
    m_wizard->EndModal(wxID_CANCEL);
  } else {
    m_wizard->SetReturnCode(wxID_CANCEL);
    m_wizard->Hide();
  }
  return true;
}

void App::show_update_failure(const std::exception& error) {
  if (m_state_text != nullptr) {
    m_state_text->SetLabel(update_failed_text);
    set_bold(m_state_text);
  }
  if (m_gauge != nullptr) m_gauge->Hide();
  enable_button(m_wizard, wxID_FORWARD);
  enable_button(m_wizard, wxID_BACKWARD);
  m_wizard->Refresh();
  m_wizard->Update();
  wxYieldIfNeeded();
  std::cerr << "exception: " << std::endl;
  wxMessageBox(to_wx(error.what()), error_caption, wxOK | wxICON_ERROR, m_wizard);
}
