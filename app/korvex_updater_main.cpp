// Program entry: the framework creates the application object and runs its start-up hook, which
// runs the wizard to its end; the exit status is the framework's.
#include <wx/app.h>
#include <wx/debug.h>
#include <wx/log.h>

#include "app/app.hpp"
#include "app/log_box.hpp"
#include "logging/run_log.hpp"

wxIMPLEMENT_APP_NO_MAIN(App);

int main(int argc, char** argv) {
  // Everything the program prints also goes to this run's log, for support.
  const auto log = start_run_log(default_log_dir());
  if (log) set_run_log_file(log->file());
  wxSetAssertHandler(nullptr);
  wxLog::SetLogLevel(wxLOG_Info);
  return wxEntry(argc, argv);
}
