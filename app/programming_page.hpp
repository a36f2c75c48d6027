#pragma once
// The wizard page of type "programming": its heading, the file under way ("File 2 of 3: ..."), the
// state line of the update run in a monospaced font, the gauge over the whole run, and a notice
// that says what happens next after a failure or a cancel.
#include <string>

#include <wx/wizard.h>

#include "update/update_run.hpp"

class wxGauge;
class wxStaticText;

class ProgrammingPage : public wxWizardPageSimple {
 public:
  ProgrammingPage(wxWizard* wizard, const std::string& title);

  // A new run: the page's own heading, the state line at normal weight, no notice.
  void start_run();
  // The run's file line, state line and gauge; the gauge is shown.
  void show(const RunDisplay& display);
  // "Update successful." in bold.
  void show_success();
  // "Update failed." in bold, the gauge hidden; the heading says the update failed and the notice
  // gives the error and what to do next (`advice`, when there is any).
  void show_failure(const std::string& error, const std::string& advice);
  // A confirmed cancel: the notice says what the page waits for until the window closes.
  void show_cancelling();

  // The texts as the user reads them (for tests).
  std::string heading() const;
  std::string file_line() const;
  std::string notice() const;

 private:
  void set_notice(const std::string& text);

  std::string m_title;
  wxStaticText* m_heading = nullptr;
  wxStaticText* m_file_text = nullptr;
  wxStaticText* m_state_text = nullptr;
  wxGauge* m_gauge = nullptr;
  wxStaticText* m_notice = nullptr;
  std::string m_notice_text;  // the notice before it was wrapped
};
