// korvex-sign: signed web documents for the updater (see sign_cli.hpp and --help).
#include <cstdio>
#include <string>
#include <vector>

#include "config/sign/sign_cli.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return sign_cli::run_program(args, stdout, stderr);
}
