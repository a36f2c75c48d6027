// kvxboot: the STM32 bootloader client as a command-line program. Its console is the terminal:
// console output on standard output, errors on standard error.
#include <signal.h>

#include <cstdio>
#include <cstring>

#include "flashers/stm32/bootloader/stm32_client.hpp"
#include "korvex_version.hpp"

namespace {

constexpr const char* default_program = "kvxboot";
constexpr const char* version_option = "--version";
constexpr const char* version_line = "kvxboot %s\n";
constexpr const char* msg_interrupted =
    "Interrupted: the chip stays in its bootloader and can be written again.\n";
// After the parser's own line on what is wrong: where to look, not the whole manual.
constexpr const char* msg_usage_hint = "Try '%s --help' for more information.\n";

// The exit statuses, as korvex-flash has them: 2 is a command line that was not understood, 3 a
// run stopped by Ctrl-C.
constexpr int exit_done = 0;
constexpr int exit_failed = 1;
constexpr int exit_bad_usage = 2;
constexpr int exit_stopped = 3;

// Set by SIGINT; the run looks at it at its cancel points. Writing a volatile sig_atomic_t is all
// the handler does, which keeps it safe in signal context.
volatile sig_atomic_t g_interrupted = 0;

void on_sigint(int) { g_interrupted = 1; }

bool interrupted(void*) { return g_interrupted != 0; }

}  // namespace

int main(int argc, char** argv) {
  // Like --help, --version is looked for among all arguments before anything else is read.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], version_option) == 0) {
      std::printf(version_line, korvex_version);
      return exit_done;
    }
  }
  Stm32FileConsole files{stdout, stderr};
  const Stm32Console console = stm32_file_console(&files);
  const char* program = argc > 0 && argv[0] ? argv[0] : default_program;
  Stm32ClientOptions options;
  switch (stm32_parse_options(argc, argv, &options, &console)) {
    case STM32_PARSE_OK: break;
    case STM32_PARSE_HELP:
      stm32_print_usage(&console, STM32_CONSOLE_OUTPUT, program);
      return exit_done;
    default:
      stm32_print(&console, STM32_CONSOLE_ERROR, msg_usage_hint, program);
      return exit_bad_usage;
  }
  // Reading the memory to standard output keeps it alone there: the console moves to standard error.
  if (options.operation == STM32_OP_READ && options.filename == "-") files.output = stderr;

  // The first Ctrl-C asks the run to stop at its next cancel point (the chip in its bootloader,
  // the link closed and its latency timer restored); the handler then goes, so that a second one
  // ends the program at once.
  struct sigaction action = {};
  action.sa_handler = on_sigint;
  action.sa_flags = SA_RESTART | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);

  Stm32ClientHooks hooks;
  hooks.console = console;
  hooks.cancel_requested = interrupted;
  switch (stm32_client_run(&options, &hooks)) {
    case STM32_CLIENT_OK: return exit_done;
    case STM32_CLIENT_CANCELLED:
      stm32_puts(&console, STM32_CONSOLE_ERROR, msg_interrupted);
      return exit_stopped;
    default: return exit_failed;
  }
}
