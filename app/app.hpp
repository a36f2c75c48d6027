#pragma once
// The application object: owns the configuration, the device being updated and the wizard, and
// drives the wizard's page flow from its event handlers.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>
#include <wx/app.h>
#include <wx/event.h>

#include "config/config_document.hpp"
#include "config/json_utils.hpp"
#include "flashers/iflasher.hpp"

class wxButton;
class wxCollapsiblePane;
class wxDataViewListCtrl;
class wxGauge;
class wxStaticText;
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

  bool search_device();
  void refresh_versions_page();
  std::uint64_t download_selected_files();
  void on_run_update(wxCommandEvent& event);
  // The wizard's Cancel: during an update run it asks first, then stops the flasher and closes the
  // wizard once the flasher's worker has ended.
  void on_wizard_cancel(wxWizardEvent& event);

  // The programming page's state line for a report.
  static std::string state_line(IFlasher::State state, std::uint64_t done, std::uint64_t total);
  // The gauge position (0..1000) of a file's per-mille progress in a run of file_count files.
  static int gauge_value(std::uint64_t progress, std::uint64_t file_count, std::uint64_t base);
  void on_override_model(wxCommandEvent& event);
  void on_choose_version(wxCommandEvent& event);

  // Device search and versions page: completes the record's connections from the catalogue,
  // probes those not yet checked and stores the record with its firmware set. False (and nothing
  // stored) when a probe fails.
  bool connect_device(const nlohmann::json& record);
  // The record of the device being updated.
  const nlohmann::json& device() const { return m_device; }

  ConfigDocument& config() { return m_config; }
  nlohmann::json& device() { return m_device; }
  void set_file_count(std::uint64_t count) { m_file_count = count; }
  wxWizard* wizard() const { return m_wizard; }
  const PageMap& pages() const { return m_pages; }
  // The page made for the id, or null when the configuration has not listed it.
  wxWizardPageSimple* find_page(const std::string& id) const;

 private:
  void fill_html_page(wxWizardPageSimple* page, const nlohmann::json& entry);
  void fill_versions_page(wxWizardPageSimple* page, const nlohmann::json& entry);
  void fill_programming_page(wxWizardPageSimple* page, const nlohmann::json& entry);
  void leave_greeting_page(wxWizardEvent& event);
  void leave_versions_page(wxWizardEvent& event);
  // Error of a page step: standard error, a message box over the wizard, and the page stays.
  void report_page_error(wxWizardEvent& event, const std::exception& error);
  // The update run over the ticked files; the result of the last file that ran.
  bool run_selected_files();
  bool run_one_flasher(const nlohmann::json& connection, const nlohmann::json& entry, const std::string& path,
                       std::uint64_t base);
  void show_update_failure(const std::exception& error);
  // Ends the wizard when the user cancelled the run; true when it did.
  bool close_if_cancelled_by_user();

  ConfigDocument m_config;
  nlohmann::json m_device;
  nlohmann::json m_detected_device;
  nlohmann::json m_firmware;
  bool m_incompatible = false;

  wxWizard* m_wizard = nullptr;
  PageMap m_pages;
  VariableTable m_variables;
  wxStaticText* m_model_text = nullptr;
  wxButton* m_override_button = nullptr;
  wxStaticText* m_status_text = nullptr;
  std::string m_selected_version;
  wxStaticText* m_new_version_text = nullptr;
  wxStaticText* m_current_version_text = nullptr;
  wxButton* m_choose_button = nullptr;
  wxDataViewListCtrl* m_details_list = nullptr;
  wxCollapsiblePane* m_details_pane = nullptr;
  std::uint64_t m_file_count = 0;
  wxGauge* m_gauge = nullptr;
  wxStaticText* m_state_text = nullptr;

  bool m_run_active = false;
  bool m_cancel_requested_by_user = false;
  // The cancel request of the running update; a new one for every run.
  std::unique_ptr<CancelToken> m_cancel = std::make_unique<CancelToken>();
};
