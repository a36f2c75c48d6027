#pragma once
// korvex-flash: runs one flasher from the command line, for production lines and service work.
// The connection and the component have the shapes of a catalogue's connection description and
// firmware component; the program builds the flasher through make_flasher, shows its progress on
// standard error and turns its outcome into the exit status.
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "flashers/cli/flash_progress.hpp"
#include "flashers/iflasher.hpp"

namespace flash_cli {

enum ExitStatus : int {
  finished = 0,   // the flasher finished its run
  failed = 1,     // the flasher (or the factory) raised an error
  bad_usage = 2,  // bad command line, unreadable or unusable JSON or parameters, unreadable firmware file
  cancelled = 3,  // SIGINT or SIGTERM stopped the run
};

// The word of an exit status in the JSON result line: "finished", "failed", "usage", "cancelled".
const char* status_word(ExitStatus status);

// A bad command line or an argument that cannot be read; the text says which.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the program writes besides the flasher's work.
struct Output {
  bool quiet = false;    // --quiet: no progress (notices, errors and the outcome still)
  bool verbose = false;  // --verbose: the diagnostics on standard output; progress as log lines
  bool json = false;     // --json: one JSON result line on standard output
};

struct Request {
  nlohmann::json connection;
  nlohmann::json component;
  std::string firmware;
  Output output;
};

// Asked for instead of a run.
enum class Info { help, version };

// The manual that --help prints.
extern const char* const manual;

// The arguments after the program name: the manual (--help, -h) or the version (--version) when
// asked for, otherwise the request with both JSON arguments read and the firmware file checked for
// reading. Throws UsageError.
std::variant<Request, Info> parse_arguments(const std::vector<std::string>& args);

// True when --json is among the options (before "--"), also in a command line that is refused.
bool wants_json(const std::vector<std::string>& args);

// Reads the flasher's parameters as the factory will (touching no device): a connection parameter
// of the wrong type or range, a missing or unknown "method" or a bad "step_ms" is a UsageError
// naming the option, the member and what it must be.
void check_flasher_parameters(const Request& request);

// The JSON object of an option's value: the text itself or, after "@", the content of that file.
// Comments are allowed, as in the catalogue. Throws UsageError naming the option.
nlohmann::json read_json_argument(const std::string& option, const std::string& value);

using FlasherFactory = std::function<std::unique_ptr<IFlasher>(nlohmann::json, nlohmann::json)>;

struct RunResult {
  ExitStatus status = failed;
  std::string error;  // the failure's text; empty otherwise
};

// Builds the flasher and runs it on a worker thread while SIGINT and SIGTERM request its cancel
// (also one that arrives before the flash starts). Progress, notices and the error text of a
// failure go to the printer.
RunResult run(const Request& request, FlashProgressPrinter& console, const FlasherFactory& factory);

// The whole program: arguments after the program name in, exit status out. Writes the manual, the
// version and the JSON result line to standard output and everything else of its own to
// `console`. Without --verbose the process's standard output is pointed at /dev/null while the
// flasher is built and runs, so that the diagnostics there never cut into the progress line.
// Nothing escapes it: an error that is not the run's own ends it with `failed` and its text on
// `console` (and the JSON result line with --json).
int run_program(const std::vector<std::string>& args, std::FILE* console, bool console_is_terminal,
                const FlasherFactory& factory);

}  // namespace flash_cli
