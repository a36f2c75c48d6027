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

#include "config/config_document.hpp"
#include "flashers/iflasher.hpp"
#include "update/device_session.hpp"

class ProgrammingPage;
class VersionsPage;
class wxWizard;
class wxWizardEvent;
class wxWizardPage;
class wxWizardPageSimple;

// Posted to the application when the programming page has been shown; starts the update run.
wxDECLARE_EVENT(EVT_START_UPDATE, wxCommandEvent);

class App : public wxApp {
 public:
  using PageMap = std::map<std::string, wxWizardPageSimple*>;

  App();
  ~App() override;

  bool OnInit() override;

  // Creates the wizard titled after the document's "toolname", binds the page handlers and sets
  // the window icons.
  void create_wizard();

  // Turns a "pages" list into a chain of wizard pages, reusing the pages already made for an id;
  // returns the first page of the list (null for an empty list).
  wxWizardPage* build_pages(const nlohmann::json& pages);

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
  VersionsPage* versions_page() const;
  ProgrammingPage* programming_page() const;
  // Next becomes the default button, comes right after the page's controls in the tab order and
  // has the focus when it is enabled, so that Return goes forward.
  void make_next_default(wxWizardPage* page);
  void leave_greeting_page(wxWizardEvent& event);
  void leave_versions_page(wxWizardEvent& event);
  // Error of a page step: standard error, a message box over the wizard, and the page stays.
  void report_page_error(wxWizardEvent& event, const std::exception& error);
  // The failed run on the programming page (the error and the advice), on standard error and in
  // an "Error" box.
  void show_update_failure(const std::string& error, const std::string& advice);
  // Ends the wizard when the user cancelled the run; true when it did.
  bool close_if_cancelled_by_user();

  ConfigDocument m_config;
  DeviceSession m_session{m_config};
  wxWizard* m_wizard = nullptr;
  PageMap m_pages;

  bool m_run_active = false;
  bool m_cancel_requested_by_user = false;
  // The cancel request of the running update; a new one for every run.
  std::unique_ptr<CancelToken> m_cancel = std::make_unique<CancelToken>();
};
