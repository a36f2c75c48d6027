// Program entry: the framework creates the application object and runs its start-up hook, which
// runs the wizard to its end; the exit status is the framework's.
#include <cstring>
#include <iostream>

#include <wx/app.h>
#include <wx/debug.h>
#include <wx/log.h>

#include "app/app.hpp"
#include "app/log_box.hpp"
#include "config/signature.hpp"
#include "logging/run_log.hpp"
#include "korvex_version.hpp"

wxIMPLEMENT_APP_NO_MAIN(App);

namespace {
constexpr const char* version_option = "--version";
constexpr const char* program_name = "korvex-updater";
}  // namespace

int main(int argc, char** argv) {
  // The one option, answered before any window or display is needed.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], version_option) == 0) {
      std::cout << program_name << ' ' << korvex_version << std::endl;
      return 0;
    }
  }
  // Everything the program prints also goes to this run's log, for support, after a header that
  // says which program and build wrote it.
  const auto log = start_run_log(default_log_dir(), {program_name, korvex_version, signing_mode_text()});
  if (log) set_run_log_file(log->file());
  wxSetAssertHandler(nullptr);
  wxLog::SetLogLevel(wxLOG_Info);
  return wxEntry(argc, argv);
}
