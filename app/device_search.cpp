// The dialogs of the device search behind the first page: the pulsing progress dialog while the
// session runs the discovery methods, then the retry, choice, duplicate and connection-failed
// dialogs.
#include "app/device_search.hpp"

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
#include "app/wx_text.hpp"

namespace {

using nlohmann::json;

constexpr const char* progress_title = "Searching devices";
constexpr const char* progress_first_message = "Preparing";
constexpr int progress_range = 100;
constexpr const char* retry_caption = "Error";
constexpr const char* retry_text = "No device found.\nPlease make sure the device is connected and powered on.";
constexpr const char* retry_label = "Retry";
constexpr const char* choice_text = "Multiple devices found. Choose what to update:";
constexpr const char* duplicate_text = "Please make sure only a single device of one type is connected.";
constexpr const char* connection_failed_text = "Failed to establish connection for '{}'.";

}  // namespace

void show_connect_refusal(const ConnectOutcome& outcome) {
  switch (outcome.result) {
    case ConnectOutcome::Result::connected:
      return;
    case ConnectOutcome::Result::duplicate_connection:
      show_error_box(duplicate_text, tool_caption, wxICON_ERROR, nullptr);
      return;
    case ConnectOutcome::Result::refused:
      show_error_box(outcome.refusal, tool_caption, wxICON_ERROR, nullptr);
      return;
    case ConnectOutcome::Result::connection_failed:
      show_error_box(fmt::format(fmt::runtime(connection_failed_text), outcome.failed_connection), tool_caption,
                     wxICON_ERROR, nullptr);
      return;
  }
}

bool App::search_device() {
  m_session.start_search();
  const FocusKeeper focus;
  // Cancel asks the method under way to stop; the search then ends without a result, on the first page.
  wxProgressDialog progress(progress_title, progress_first_message, progress_range, m_wizard,
                            wxPD_APP_MODAL | wxPD_CAN_ABORT);
  wxMessageDialog retry(m_wizard, retry_text, retry_caption, wxOK | wxCANCEL | wxICON_ERROR);
  retry.SetOKLabel(retry_label);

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
      return false;
    }
    if (!collection.empty()) break;
    if (retry.ShowModal() != wxID_OK) return false;
  }

  json chosen;
  if (collection.size() == 1) {
    chosen = collection.begin().value();
  } else {
    // The records in the order shown; the choice is taken by its row, whatever its name reads as.
    wxArrayString names;
    std::vector<const json*> records;
    for (const auto& [name, record] : collection.items()) {
      names.Add(to_wx(name));
      records.push_back(&record);
    }
    wxSingleChoiceDialog choice(m_wizard, choice_text, tool_caption, names, nullptr, wxCHOICEDLG_STYLE);
    if (choice.ShowModal() != wxID_OK) return false;
    const int row = choice.GetSelection();
    if (row < 0 || static_cast<std::size_t>(row) >= records.size()) return false;
    chosen = *records[static_cast<std::size_t>(row)];
  }

  const ConnectOutcome outcome = m_session.choose(chosen);
  show_connect_refusal(outcome);
  return outcome.connected();
}

bool App::connect_device(const json& record) {
  const ConnectOutcome outcome = m_session.connect(record);
  show_connect_refusal(outcome);
  return outcome.connected();
}
