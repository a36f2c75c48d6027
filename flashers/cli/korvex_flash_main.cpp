// korvex-flash: one flasher from the command line (see flash_cli.hpp and --help).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "flashers/cli/flash_cli.hpp"
#include "flashers/flasher_factory.hpp"

namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

int main(int argc, char** argv) {
  // The program's own messages go to a copy of standard error: a flasher may redirect descriptor 2
  // while it runs (the STM32 bootloader client does), and the progress must still reach the user.
  std::unique_ptr<std::FILE, FileCloser> console;
  const int console_fd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  if (console_fd >= 0) console.reset(fdopen(console_fd, "w"));
  std::FILE* out = console ? console.get() : stderr;
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return flash_cli::run_program(args, out, isatty(fileno(out)) == 1, make_flasher);
}
