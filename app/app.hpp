#pragma once
// The application object: owns the configuration, the device being updated and the wizard, and
// drives the wizard's page flow from its event handlers.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>
#include <wx/app.h>
#include <wx/event.h>

#include "config/config_document.hpp"
#include "config/json_utils.hpp"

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
  void on_override_model(wxCommandEvent& event);
  void on_choose_version(wxCommandEvent& event);

  // Device search and versions page: completes the record's connections from the catalogue,
  // probes those not yet checked and stores the record with its firmware set. False (and nothing
  // stored) when a probe fails.
  bool connect_device(const nlohmann::json& record);
  // The record of the device being updated.
  const nlohmann::json& device() const { return m_device; }

  ConfigDocument& config() { return m_config; }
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
  void run_selected_files();
  void show_update_failure(const std::exception& error);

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

  std::uint64_t m_progress = 0;
  std::uint64_t m_done = 0;
  std::uint64_t m_total = 0;
  bool m_cancellable = true;
  bool m_updated = false;
  std::mutex m_mutex;
  std::condition_variable m_cond;
  bool m_finished = false;
};
