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
#include <vector>

#include <nlohmann/json.hpp>

#include "flashers/cli/flash_progress.hpp"
#include "flashers/iflasher.hpp"

namespace flash_cli {

enum ExitStatus : int {
  finished = 0,   // the flasher finished its run
  failed = 1,     // the flasher (or the factory) raised an error
  bad_usage = 2,  // bad command line, unreadable or unusable JSON, unreadable firmware file
  cancelled = 3,  // SIGINT or SIGTERM stopped the run
};

// A bad command line or an argument that cannot be read; the text says which.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Request {
  nlohmann::json connection;
  nlohmann::json component;
  std::string firmware;
};

// The manual that --help prints.
extern const char* const manual;

// The arguments after the program name. nullopt when the manual was asked for (--help, -h);
// otherwise the request, with both JSON arguments read and the firmware file checked for reading.
// Throws UsageError.
std::optional<Request> parse_arguments(const std::vector<std::string>& args);

// The JSON object of an option's value: the text itself or, after "@", the content of that file.
// Comments are allowed, as in the catalogue. Throws UsageError naming the option.
nlohmann::json read_json_argument(const std::string& option, const std::string& value);

using FlasherFactory = std::function<std::unique_ptr<IFlasher>(nlohmann::json, nlohmann::json)>;

// Builds the flasher and runs it on a worker thread while SIGINT and SIGTERM request its cancel
// (also one that arrives before the flash starts). Progress, notices and the error text of a
// failure go to the printer (and its text to *error_text when given).
ExitStatus run(const Request& request, FlashProgressPrinter& console, const FlasherFactory& factory,
               std::string* error_text = nullptr);

// The whole program: arguments after the program name in, exit status out. Writes the manual to
// standard output and everything else of its own to `console`.
int run_program(const std::vector<std::string>& args, std::FILE* console, bool console_is_terminal,
                const FlasherFactory& factory);

}  // namespace flash_cli
