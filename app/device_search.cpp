// The dialogs of the device search behind the first page: the pulsing progress dialog while the
// session runs the discovery methods, then the retry, choice, duplicate and connection-failed
// dialogs.
#include "app/device_search.hpp"

#include <iostream>
#include <vector>

#include <fmt/format.h>
#include <wx/choicdlg.h>
#include <wx/msgdlg.h>
#include <wx/progdlg.h>
#include <wx/utils.h>
#include <wx/wizard.h>

#include "app/app.hpp"
#include "app/background_work.hpp"
#include "app/log_box.hpp"
#include "app/user_messages.hpp"
#include "app/wx_text.hpp"
#include "config/json_utils.hpp"

namespace {

using nlohmann::json;

constexpr const char* progress_title = "Searching devices";
constexpr const char* progress_first_message = "Preparing";
constexpr int progress_range = 100;
constexpr const char* retry_caption = "Error";
constexpr const char* retry_text = "No device found.\nPlease make sure the device is connected and powered on.";
constexpr const char* retry_label = "Retry";
constexpr const char* connecting_title = "Connecting";
constexpr const char* connecting_text = "Connecting to the device...";
constexpr const char* choice_text = "Multiple devices found. Choose what to update:";
// A device that reports no model (a blank board, a module the firmware list does not know).
constexpr const char* unknown_on_usb = "Unknown or blank device on USB port {}";
constexpr const char* unknown_on_network = "Unknown network device {}";
constexpr const char* unknown_device = "Unknown or blank device";
constexpr const char* duplicate_text = "Please make sure only a single device of one type is connected.";

// The chooser's row of a record: its model, or for a record without one what it is and where.
std::string choice_label(const std::string& model, const json& record) {
  if (!model.empty()) return model;
  if (record.is_object() && record.contains("connections") && record["connections"].is_array()) {
    for (const json& connection : record["connections"]) {
      const json params = connection.value("params", json::object());
      if (!params.is_object()) continue;
      if (params.contains("location")) {
        return fmt::format(fmt::runtime(unknown_on_usb), json_utils::to<std::string>(params["location"]));
      }
      if (params.contains("hostname")) {
        return fmt::format(fmt::runtime(unknown_on_network), json_utils::to<std::string>(params["hostname"]));
      }
    }
  }
  return unknown_device;
}

}  // namespace

void show_connect_refusal(const ConnectOutcome& outcome) {
  switch (outcome.result) {
    case ConnectOutcome::Result::connected:
    case ConnectOutcome::Result::cancelled:
      return;
    case ConnectOutcome::Result::duplicate_connection:
      show_error_box(duplicate_text, tool_caption, wxICON_ERROR, nullptr);
      return;
    case ConnectOutcome::Result::refused:
      show_error_box(outcome.refusal, tool_caption, wxICON_ERROR, nullptr);
      return;
    case ConnectOutcome::Result::connection_failed: {
      const UserMessage message = connection_failed_message(outcome);
      report_error(message.text, message.details, tool_caption, nullptr);
      return;
    }
  }
}

bool App::search_device() {
  m_session.start_search();
  const FocusKeeper focus;
  // Cancel asks the method under way to stop; the search then ends without a result, on the first page.
  wxProgressDialog progress(progress_title, progress_first_message, progress_range, m_wizard,
                            wxPD_APP_MODAL | wxPD_CAN_ABORT);
  // With a log, the box names it and has "Open log" beside Retry and Cancel.
  const std::string log_line = log_file_line();
  wxMessageDialog retry(m_wizard, retry_text, retry_caption,
                        wxOK | wxCANCEL | (log_line.empty() ? 0 : wxHELP) | wxICON_ERROR);
  retry.SetOKLabel(retry_label);
  if (!log_line.empty()) retry.SetHelpLabel(log_box_text::open_log);

  DeviceSession::SearchHooks hooks;
  hooks.pulse = [&progress](const std::string& hint) { return progress.Pulse(to_wx(hint)); };
  json collection;
  while (true) {
    try {
      wxBusyCursor busy;
      progress.Show();
      progress.Raise();
      collection = m_session.search_pass(hooks);
    } catch (const SearchCancelled&) {
      std::cout << cancel_text::search << std::endl;
      return false;
    }
    if (!collection.empty()) break;
    // Says which searches could not run, so that "No device found" is not taken for the whole
    // truth (a board on USB with the network search failing is still found).
    std::string text = retry_text;
    for (const SearchProblem& problem : m_session.search_problems()) text += "\n\n" + search_problem_text(problem);
    if (!log_line.empty()) text += "\n\n" + log_line;
    retry.SetMessage(to_wx(text));
    int answer = retry.ShowModal();
    for (; answer == wxID_HELP; answer = retry.ShowModal()) open_run_log();
    if (answer != wxID_OK) return false;
  }

  json chosen;
  if (collection.size() == 1) {
    chosen = collection.begin().value();
  } else {
    // The records in the order shown; the choice is taken by its row, whatever its name reads as.
    wxArrayString names;
    std::vector<const json*> records;
    for (const auto& [name, record] : collection.items()) {
      names.Add(to_wx(choice_label(name, record)));
      records.push_back(&record);
    }
    wxSingleChoiceDialog choice(m_wizard, choice_text, tool_caption, names, nullptr, wxCHOICEDLG_STYLE);
    if (choice.ShowModal() != wxID_OK) return false;
    const int row = choice.GetSelection();
    if (row < 0 || static_cast<std::size_t>(row) >= records.size()) return false;
    chosen = *records[static_cast<std::size_t>(row)];
  }

  // The connections' checks (a module's login among them) run off the window's thread, under a
  // dialog whose Cancel ends them and leaves the first page.
  ConnectOutcome outcome;
  if (!run_in_background(m_wizard, {connecting_title, connecting_text}, true,
                         [&](const KeepGoing& keep_going) { outcome = m_session.choose(chosen, keep_going); })) {
    std::cout << cancel_text::connecting << std::endl;
    return false;
  }
  show_connect_refusal(outcome);
  return outcome.connected();
}

bool App::connect_device(const json& record) {
  const ConnectOutcome outcome = m_session.connect(record);
  show_connect_refusal(outcome);
  return outcome.connected();
}
