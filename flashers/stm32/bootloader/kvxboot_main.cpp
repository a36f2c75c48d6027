// kvxboot: the STM32 bootloader client as a command-line program. Its console is the terminal:
// console output on standard output, errors on standard error.
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "flashers/stm32/bootloader/stm32_client.hpp"

namespace {

constexpr const char* msg_signal = "\nCaught signal %d\n";
constexpr const char* default_program = "kvxboot";

// What the run in progress holds, for the SIGINT handler to let go of.
Stm32ClientHeld g_held;

void on_sigint(int signo) {
  std::fprintf(stderr, msg_signal, signo);
  stm32_client_release(&g_held);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  Stm32FileConsole files{stdout, stderr};
  const Stm32Console console = stm32_file_console(&files);
  Stm32ClientOptions options;
  switch (stm32_parse_options(argc, argv, &options, &console)) {
    case STM32_PARSE_OK: break;
    case STM32_PARSE_HELP:
      stm32_print_usage(&console, STM32_CONSOLE_OUTPUT, argc > 0 && argv[0] ? argv[0] : default_program);
      return 0;
    default: return 1;
  }
  // Reading the memory to standard output keeps it alone there: the console moves to standard error.
  if (options.operation == STM32_OP_READ && options.filename == "-") files.output = stderr;

  struct sigaction action = {};
  action.sa_handler = on_sigint;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);

  Stm32ClientHooks hooks;
  hooks.console = console;
  hooks.held = &g_held;
  return stm32_client_run(&options, &hooks) == STM32_CLIENT_OK ? 0 : 1;
}
