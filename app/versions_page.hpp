#pragma once
// The wizard page of type "versions": the device model, the installed and the selected version,
// the status line judging the choice, the file list of the selected package (one tick per file) in
// a collapsible pane, and the two buttons that change the choice: "Choose version..." and
// "Override model..." (through PopupList). What it shows comes from the device session.
#include <string>
#include <vector>

#include <wx/wizard.h>

class DeviceSession;
class wxButton;
class wxCollapsiblePane;
class wxCommandEvent;
class wxDataViewListCtrl;
class wxStaticText;

class VersionsPage : public wxWizardPageSimple {
 public:
  VersionsPage(wxWizard* wizard, const std::string& title, DeviceSession& session);

  // Fills the page from the session (every row ticked again), enables Next when something can be
  // installed and disables it otherwise.
  void refresh();
  // The tick of each row of the file list, in row order.
  std::vector<bool> ticked_rows() const;

 private:
  void on_choose_version(wxCommandEvent& event);
  void on_override_model(wxCommandEvent& event);

  wxWizard* m_wizard;
  DeviceSession& m_session;
  wxStaticText* m_model_text = nullptr;
  wxButton* m_override_button = nullptr;
  wxStaticText* m_status_text = nullptr;
  wxStaticText* m_new_version_text = nullptr;
  wxStaticText* m_current_version_text = nullptr;
  wxButton* m_choose_button = nullptr;
  wxDataViewListCtrl* m_details_list = nullptr;
  wxCollapsiblePane* m_details_pane = nullptr;
};
