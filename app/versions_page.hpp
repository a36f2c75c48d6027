#pragma once
// The wizard page of type "versions": the device model, the installed and the selected version,
// the status line judging the choice, the file list of the selected package (one tick per file) in
// a collapsible pane, and the two buttons that change the choice: "Choose version..." and
// "Override model..." (through PopupList). What it shows comes from the device session. When the
// firmware list could not be loaded the status says why and "Try again" loads it again.
#include <string>
#include <vector>

#include <wx/wizard.h>

#include "app/status_symbol.hpp"

class DeviceSession;
class wxButton;
class wxCollapsiblePane;
class wxCommandEvent;
class wxDataViewListCtrl;
class wxGridBagSizer;
class wxStaticBitmap;
class wxStaticText;

class VersionsPage : public wxWizardPageSimple {
 public:
  VersionsPage(wxWizard* wizard, const std::string& title, DeviceSession& session);

  // Fills the page from the session (every row ticked again), enables Next when something can be
  // installed and disables it otherwise.
  void refresh();
  // The tick of each row of the file list, in row order.
  std::vector<bool> ticked_rows() const;
  // The status as shown: the drawn symbol's characters, then the label's words.
  std::string shown_status() const;

 private:
  void on_choose_version(wxCommandEvent& event);
  void on_override_model(wxCommandEvent& event);
  void on_retry_catalogue(wxCommandEvent& event);

  wxWizard* m_wizard;
  DeviceSession& m_session;
  wxStaticText* m_model_text = nullptr;
  wxButton* m_override_button = nullptr;
  wxStaticText* m_status_text = nullptr;
  wxStaticBitmap* m_status_icon = nullptr;
  StatusSymbol m_status_symbol = StatusSymbol::none;
  std::string m_status_words;  // the label's text before it was wrapped
  wxButton* m_retry_button = nullptr;
  wxStaticText* m_new_version_text = nullptr;
  wxStaticText* m_current_version_text = nullptr;
  wxButton* m_choose_button = nullptr;
  wxDataViewListCtrl* m_details_list = nullptr;
  wxCollapsiblePane* m_details_pane = nullptr;
  wxGridBagSizer* m_grid = nullptr;
};
