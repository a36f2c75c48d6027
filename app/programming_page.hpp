#pragma once
// The wizard page of type "programming": its title, the state line of the update run in a
// monospaced font, and the gauge over the whole run.
#include <string>

#include <wx/wizard.h>

#include "update/update_run.hpp"

class wxGauge;
class wxStaticText;

class ProgrammingPage : public wxWizardPageSimple {
 public:
  ProgrammingPage(wxWizard* wizard, const std::string& title);

  // A new run: the state line at normal weight.
  void start_run();
  // The run's state line and gauge; the gauge is shown.
  void show(const RunDisplay& display);
  // "Update successful." in bold.
  void show_success();
  // "Update failed." in bold, the gauge hidden.
  void show_failure();

 private:
  wxStaticText* m_state_text = nullptr;
  wxGauge* m_gauge = nullptr;
};
