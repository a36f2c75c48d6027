#pragma once
// The application object: owns the configuration, the device session and the wizard, and wires the
// wizard's pages to the update layer from its event handlers.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>
#include <wx/app.h>
#include <wx/event.h>

#include "app/updater_wizard.hpp"
#include "config/config_document.hpp"
#include "flashers/iflasher.hpp"
#include "update/device_session.hpp"
#include "update/readback.hpp"

class ConfigLoad;
struct UserMessage;
class ProgrammingPage;
class RunHistory;
class VersionsPage;
class wxWizardEvent;
class wxWizardPage;
class wxWizardPageSimple;

namespace startup_text {
inline constexpr const char* no_pages = "The configuration lists no wizard pages";
inline constexpr const char* loading_title = "Firmware list";
inline constexpr const char* loading_text = "Loading the firmware list...";
inline constexpr const char* cannot_go_on =
    "The updater cannot go on with the firmware list from the maker's server and will close.\n\n"
    "Try again later; if it happens again, send the log to support.";
inline constexpr const char* unexpected_error =
    "Something went wrong that the updater did not expect:\n\n{}\n\n"
    "Nothing was written to the device by this step. Try the step again, or close the updater and start it "
    "again; if it happens again, send the log to support.";
}  // namespace startup_text

// The lines the log gets when the user cancels something, and what was answered.
namespace cancel_text {
inline constexpr const char* search = "Cancel: the user stopped the device search.";
inline constexpr const char* connecting = "Cancel: the user stopped connecting to the device.";
inline constexpr const char* download = "Cancel: the user stopped the download; nothing was written to the device.";
inline constexpr const char* loading = "Cancel: the user stopped waiting for the firmware list; it is loaded again.";
inline constexpr const char* wizard = "Cancel: the user closed the updater.";
inline constexpr const char* run_asked = "Cancel: the user pressed Cancel during the update and was asked to confirm.";
inline constexpr const char* run_confirmed = "Cancel: the user confirmed; the update is being stopped.";
inline constexpr const char* run_declined = "Cancel: the user chose to let the update go on.";
}  // namespace cancel_text

// Posted to the application when the programming page has been shown; starts the update run.
wxDECLARE_EVENT(EVT_START_UPDATE, wxCommandEvent);

class App : public wxApp {
 public:
  using PageMap = std::map<std::string, wxWizardPageSimple*>;

  App();
  ~App() override;

  bool OnInit() override;
  // An error that escaped a page's handler: said in a box (with the log) and on standard error; the
  // wizard stays where it was instead of vanishing.
  bool OnExceptionInMainLoop() override;

  // Creates the wizard titled after the document's "toolname", binds the page handlers and sets
  // the window icons.
  void create_wizard();

  // Start-up on the wizard made by create_wizard: makes the first page of the document's list and
  // returns it; once the window is up (its first idle time, or Next or Back pressed before) the
  // other pages are made and the web documents start loading.
  wxWizardPage* open_wizard();

  // Turns a "pages" list into a chain of wizard pages, reusing the pages already made for an id;
  // returns the first page of the list (null for an empty list).
  wxWizardPage* build_pages(const nlohmann::json& pages);

  // The web documents of the document as it stands (the built-in one), fetched and merged on a
  // worker while the first page is shown (the window does not wait for a large catalogue or a slow
  // server); finish_loading takes the result on the window's thread once the worker reports.
  void start_loading();
  // Takes a finished load: the merged document becomes the configuration and is printed; a title
  // or page list of the web documents replaces the built-in one. An error ends the wizard; it is
  // printed when the start-up hook returns. Nothing while no load has finished.
  void finish_loading();
  // Waits for a pending load under a progress dialog with Cancel and takes it; true when no load is
  // pending any more. Cancel stops the load and starts a new one behind the first page: false.
  bool wait_for_loading();

  // Start-up's pages: checks the document's whole "pages" list (build_pages' checks; an empty list
  // is an error too), remembers it as the list shown and makes its first page only, which it
  // returns; build_remaining_pages makes the others once the window is up (they cost a tenth of
  // the start-up and do not change the window's size). Next on the first page makes them first.
  wxWizardPage* build_startup_pages();
  // Makes and links the pages after the first of the list shown (nothing when they exist) and
  // grows the window if they need more room.
  void build_remaining_pages();
  // The error that ended the start-up, printed when the start-up hook returns; empty without one.
  const std::string& startup_error() const { return m_startup_error; }

  void on_before_page_changed(wxWizardEvent& event);
  void on_page_changed(wxWizardEvent& event);

  // The search behind the first page with its dialogs; true when a device was chosen and connected.
  bool search_device();
  // Connects the record through the session; a refused one is explained in a message box.
  bool connect_device(const nlohmann::json& record);
  // Fetches and verifies the files ticked on the versions page; the number of files.
  std::uint64_t download_selected_files();
  void on_run_update(wxCommandEvent& event);
  // The wizard's Cancel: during an update run it asks first, then stops the flasher and closes the
  // wizard once the flasher's worker has ended.
  void on_wizard_cancel(wxWizardEvent& event);

  // How long the read-back after a run waits for the device and how often it asks (60 s, every
  // 2 s, unless set here).
  void set_readback_timing(const ReadBackTiming& timing) { m_readback_timing = timing; }

  ConfigDocument& config() { return m_config; }
  DeviceSession& session() { return m_session; }
  // The record of the device being updated.
  nlohmann::json& device() { return m_session.device(); }
  const nlohmann::json& device() const { return m_session.device(); }
  wxWizard* wizard() const { return m_wizard; }
  const PageMap& pages() const { return m_pages; }
  // The page made for the id, or null when the configuration has not listed it.
  wxWizardPageSimple* find_page(const std::string& id) const;

 private:
  wxWizardPageSimple* make_page(const nlohmann::json& entry);
  // Makes the pages of the document's list anew, shows the first and destroys the pages made
  // before.
  void replace_pages();
  // What start-up leaves for once the window is up: the remaining pages, then the load (the load
  // only in a start-up, the pages for any wizard with pages pending). Done at the wizard's first
  // idle time (its first page drawn), or when Next or Back is pressed before.
  void on_first_idle(wxIdleEvent& event);
  void continue_startup();
  // Ends the wizard with the error that the start-up hook prints.
  void end_with_startup_error(const std::string& error);
  VersionsPage* versions_page() const;
  ProgrammingPage* programming_page() const;
  // Next becomes the default button, comes right after the page's controls in the tab order and
  // has the focus when it is enabled, so that Return goes forward.
  void make_next_default(wxWizardPage* page);
  // Once the event in hand is over, the keyboard focus goes to Next (or Cancel when Next cannot be
  // pressed): a progress dialog or a message box leaves the wizard with no focused control, and
  // Escape and Return would not reach it until Tab was pressed.
  void give_focus_back();
  void leave_greeting_page(wxWizardEvent& event);
  void leave_versions_page(wxWizardEvent& event);
  // Error of a page step: standard error, a message box over the wizard (the details behind its
  // expander), and the page stays.
  void report_page_error(wxWizardEvent& event, const UserMessage& message);
  // The failed run on the programming page (the error and the advice), on standard error and in
  // an "Error" box.
  void show_update_failure(const std::string& error, const std::string& advice);
  // After a run that ended well: the read-back of the written components under a progress dialog
  // with Cancel, its lines on the programming page with "Update successful." or a warning, and the
  // history's rows it did not confirm marked.
  void confirm_installed_versions(RunHistory& history);
  // Ends the wizard when the user cancelled the run; true when it did.
  bool close_if_cancelled_by_user();

  ConfigDocument m_config;
  DeviceSession m_session{m_config};
  // The load of the web documents, until it is taken.
  std::unique_ptr<ConfigLoad> m_loading;
  bool m_waiting_for_load = false;
  // The page list the wizard's pages were made from at start-up.
  nlohmann::json m_shown_pages;
  bool m_startup_pending = false;
  std::string m_startup_error;
  UpdaterWizard* m_wizard = nullptr;
  PageMap m_pages;

  ReadBackTiming m_readback_timing;
  bool m_run_active = false;
  bool m_cancel_requested_by_user = false;
  // The cancel request of the running update; a new one for every run.
  std::unique_ptr<CancelToken> m_cancel = std::make_unique<CancelToken>();
};
