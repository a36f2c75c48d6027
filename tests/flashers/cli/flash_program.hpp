#pragma once
// korvex-flash as the command-line tests run it: the copy built on the simulated rig, and what a
// finished run of it left.
#include <string>

namespace flash_cli_test {

inline const std::string sim_program = KORVEX_BINARY_DIR "/korvex-flash-sim";

// The exit status (-1 when the program did not end in time) and both output streams.
struct ProgramOutcome {
  int status = -1;
  std::string out;
  std::string err;
};

}  // namespace flash_cli_test
