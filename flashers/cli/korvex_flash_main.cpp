// korvex-flash: one flasher from the command line (see flash_cli.hpp and --help).
#include <unistd.h>

#include <string>
#include <vector>

#include "flashers/cli/flash_cli.hpp"
#include "flashers/flasher_factory.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return flash_cli::run_program(args, stderr, isatty(STDERR_FILENO) == 1, make_flasher);
}
