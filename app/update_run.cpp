// The update run on the programming page: one flasher per ticked file, run on a worker thread
// while the page follows its progress reports.
#include <chrono>
#include <future>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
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

// The worker thread of one flasher run. Whatever way the run is left, the worker is joined; when
// it is left early (an error on the user-interface thread) the flasher is first asked to stop.
class FlasherWorker {
 public:
  FlasherWorker(IFlasher& flasher, std::thread thread) : m_flasher(flasher), m_thread(std::move(thread)) {}
  FlasherWorker(const FlasherWorker&) = delete;
  FlasherWorker& operator=(const FlasherWorker&) = delete;
  ~FlasherWorker() {
    if (!m_thread.joinable()) return;
    m_flasher.cancel();
    m_thread.join();
  }
  void join() { m_thread.join(); }

 private:
  IFlasher& m_flasher;
  std::thread m_thread;
};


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
      m_flasher = make_flasher(*connection, entry);
      result = run_one_flasher(path, base);
      base += gauge_range / (m_file_count == 0 ? 1 : m_file_count);
    }
  }
  return result;
}

bool App::run_one_flasher(const std::string& path, std::uint64_t base) {
  {
    std::lock_guard lock(m_mutex);
    m_finished = false;
    m_updated = false;
  }
  m_flasher->m_progress_callback = [this](IFlasher::State state, int progress, int done, int total,
                                          bool cancellable) {
    on_flasher_progress(state, progress, done, total, cancellable);
  };
  std::packaged_task<bool(std::string)> task([this](const std::string& file) { return run_flasher(file); });
  std::future<bool> result = task.get_future();
  {
    FlasherWorker worker(*m_flasher, std::thread(std::move(task), path));
    if (m_cancel_requested_by_user) m_flasher->cancel();
    follow_progress(result, base);
    m_flasher->m_progress_callback = [](IFlasher::State, int, int, int, bool) {};
    worker.join();
  }
  return result.get();
}

void App::follow_progress(std::future<bool>& result, std::uint64_t base) {
  for (;;) {
    std::unique_lock lock(m_mutex);
    m_cond.wait_for(lock, idle_refresh, [this] { return m_updated || m_finished; });
    if (m_finished) {
      lock.unlock();
      m_gauge->SetValue(gauge_range);
      return;
    }
    if (m_updated) {
      m_updated = false;
      const IFlasher::State state = m_state;
      const std::uint64_t progress = m_progress;
      const std::uint64_t done = m_done;
      const std::uint64_t total = m_total;
      lock.unlock();
      m_state_text->SetLabel(to_wx(state_line(state, done, total)));
      m_gauge->SetValue(gauge_value(progress, m_file_count, base));
      m_gauge->Show();
    } else {
      lock.unlock();
    }
    m_wizard->Refresh();
    m_wizard->Update();
    wxYieldIfNeeded();
    if (result.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return;
  }
}

void App::on_flasher_progress(IFlasher::State state, int progress, int done, int total,
                              bool /*cancellable: a cancel is asked of the flasher, which knows when it can stop*/) {
  {
    std::lock_guard lock(m_mutex);
    m_progress = static_cast<std::uint64_t>(progress);
    m_done = static_cast<std::uint64_t>(done);
    m_total = static_cast<std::uint64_t>(total);
    m_state = state;
    m_updated = true;
  }
  m_cond.notify_one();
}

bool App::run_flasher(const std::string& path) {
  // Signals the end of the run also when flash raises.
  struct FinishedSignal {
    App& app;
    ~FinishedSignal() {
      {
        std::lock_guard lock(app.m_mutex);
        app.m_finished = true;
      }
      app.m_cond.notify_one();
    }
  } finished{*this};
  return m_flasher->flash(path);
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
  if (m_flasher) m_flasher->cancel();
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
