#pragma once
// The wizard page of type "programming": its heading, the file under way ("File 2 of 3: ..."), the
// state line of the update run in a monospaced font, the gauge over the whole run, the versions the
// device reports after the run, a notice that says what happens next after a failure, a cancel or a
// run the device did not confirm, and the run's log file with "Open log".
#include <string>
#include <vector>

#include <wx/wizard.h>

#include "update/update_run.hpp"

class wxButton;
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
  // The state line says what the page waits for after the run (the read-back of the versions).
  void show_waiting(const std::string& text);
  // One line per component the run wrote ("fpga: Installed now: 1.3.0 (was 1.2.0)").
  void show_installed(const std::vector<std::string>& lines);
  // The run ended but the device did not confirm it: "Update not confirmed." in bold, the heading
  // says so and the notice gives the warning (what it means, what to do).
  void show_unconfirmed(const std::string& warning);
  // The log line ("The log of this run, for support: ...") with "Open log"; hidden when empty.
  void show_log(const std::string& line);
  // "Update failed." in bold, the gauge hidden; the heading says the update failed and the notice
  // gives the message (what happened and what to do next, in plain words).
  void show_failure(const std::string& message);
  // A confirmed cancel: the notice says what the page waits for until the window closes.
  void show_cancelling();

  // The texts as the user reads them (for tests).
  std::string heading() const;
  std::string file_line() const;
  std::string notice() const;
  std::string state_line() const;
  std::vector<std::string> installed_lines() const { return m_installed_lines; }
  std::string log_line() const { return m_log_line; }
  wxButton* open_log_button() const { return m_open_log; }

 private:
  void set_notice(const std::string& text);

  std::string m_title;
  wxStaticText* m_heading = nullptr;
  wxStaticText* m_file_text = nullptr;
  wxStaticText* m_state_text = nullptr;
  wxGauge* m_gauge = nullptr;
  wxStaticText* m_notice = nullptr;
  wxStaticText* m_installed = nullptr;
  wxStaticText* m_log_text = nullptr;
  wxButton* m_open_log = nullptr;
  std::vector<std::string> m_installed_lines;
  std::string m_log_line;  // the log line before it was wrapped
  std::string m_notice_text;  // the notice before it was wrapped
};
