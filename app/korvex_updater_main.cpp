// Program entry: the framework creates the application object and runs its start-up hook, which
// runs the wizard to its end; the exit status is the framework's.
#include <wx/app.h>
#include <wx/debug.h>
#include <wx/log.h>

#include "app/app.hpp"

wxIMPLEMENT_APP_NO_MAIN(App);

int main(int argc, char** argv) {
  wxSetAssertHandler(nullptr);
  wxLog::SetLogLevel(wxLOG_Info);
  return wxEntry(argc, argv);
}
