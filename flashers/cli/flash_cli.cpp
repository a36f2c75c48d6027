/*
 * Takes a command line to an exit status in stages: record options are taken out first, the rest
 * is parsed and its flasher parameters are checked, and only then is a flasher built and run. A
 * refused command line travels as UsageError and ends with status 2. Errors of the run itself are
 * folded into a RunResult, so the history row and the JSON line can still be completed. Whatever
 * escapes those stages is caught by the outermost function. Signals are handled only when the
 * run's idle hook polls for them.
 */
#include "flashers/cli/flash_cli.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>

#include "config/config_text.hpp"
#include "devices/connection/connection.hpp"
#include "flashers/cli/flash_cli_record.hpp"
#include "flashers/cli/flash_output.hpp"
#include "flashers/flasher_factory.hpp"
#include "flashers/flasher_run.hpp"
#include "history/history_recorder.hpp"
#include "korvex_version.hpp"
#include "logging/run_log.hpp"

namespace flash_cli {
namespace {

using nlohmann::json;

constexpr std::string_view connection_option = "--connection";
constexpr std::string_view component_option = "--component";
constexpr std::string_view end_of_options = "--";
constexpr std::string_view help_option = "--help";
constexpr std::string_view help_short_option = "-h";
constexpr std::string_view version_option = "--version";
constexpr std::string_view quiet_option = "--quiet";
constexpr std::string_view verbose_option = "--verbose";
constexpr std::string_view json_option = "--json";
constexpr const char* program_name = "korvex-flash";
constexpr const char* version_line = "korvex-flash {}\n";
// korvex-flash writes the file it is given: no web document, so no signature, is involved.
constexpr const char* signing_mode = "not used (korvex-flash reads no web documents)";
constexpr const char* method_member = "method";
constexpr char file_marker = '@';

// The placeholders in these texts are filled at run time by format_text, so their number and order
// must fit the calls that use them.
constexpr const char* error_prefix = "korvex-flash: {}";
constexpr const char* usage_hint = "Try 'korvex-flash --help' for more information.";
constexpr const char* missing_value_text = "option {} needs a value";
constexpr const char* given_twice_text = "option {} is given twice";
constexpr const char* unknown_option_text = "unknown option {}";
constexpr const char* missing_option_text = "option {} is missing";
constexpr const char* no_firmware_text = "the firmware file is missing";
constexpr const char* two_firmware_text = "only one firmware file can be written, got {} and {}";
constexpr const char* unreadable_file_text = "{}: cannot read {}: {}";
constexpr const char* not_json_text = "{}: not valid JSON: {}";
constexpr const char* not_object_text = "{}: a JSON object is needed, got {}";
constexpr const char* unreadable_firmware_text = "cannot read the firmware file {}: {}";
constexpr const char* option_takes_no_value_text = "option {} takes no value";
constexpr const char* quiet_and_verbose_text = "options --quiet and --verbose exclude each other";
constexpr const char* bad_parameter_text = "{}: {}";
constexpr const char* unexpected_error_text = "an error of unknown kind stopped the program";

constexpr const char* finished_text = "Finished.";
constexpr const char* cancelled_text = "Cancelled.";
constexpr const char* cancel_notice = "Cancel requested, stopping after the current step.";
constexpr const char* cannot_cancel_notice =
    "Cancel requested, but the flasher cannot stop now; it finishes its run.";

std::string format_text(const char* text, const auto&... args) {
  // fmt::runtime is needed because the text is not a compile-time constant here. The compiler
  // therefore cannot check it: a text with more placeholders than arguments throws when it is
  // formatted.
  return fmt::format(fmt::runtime(text), args...);
}

// Opens a file for reading or says why not (a folder opens but reads nothing).
std::ifstream open_for_reading(const std::string& path, const std::function<std::string(const char*)>& describe) {
  std::error_code error;
  // Opening a folder as a stream can succeed, so it is refused by hand. The error_code overload
  // keeps a missing path from throwing; it counts as "not a folder" and fails at the open below.
  if (std::filesystem::is_directory(path, error)) throw UsageError(describe(std::strerror(EISDIR)));
  std::ifstream in(path, std::ios::binary);
  // errno must be read straight after the open, before another call can overwrite it.
  if (!in) throw UsageError(describe(std::strerror(errno)));
  return in;
}

std::string read_file(const std::string& option, const std::string& path) {
  std::ifstream in = open_for_reading(
      path, [&](const char* reason) { return format_text(unreadable_file_text, option, path, reason); });
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void check_firmware(const std::string& path) {
  // The returned stream is dropped and closed at once, so this proves only that the file could be
  // opened at this moment.
  open_for_reading(path, [&](const char* reason) { return format_text(unreadable_firmware_text, path, reason); });
}

// Splits "--name=value"; the value of "--name" is the next argument.
struct Option {
  // A view into the argument that was split, so that argument must outlive the Option.
  std::string_view name;
  std::optional<std::string> inline_value;
};

Option split_option(std::string_view arg) {
  // Only the first '=' splits, so a value may hold more of them: "--connection=a=b" gives the
  // value "a=b". "--component=" gives an empty value, which differs from no value at all.
  const auto equals = arg.find('=');
  if (equals == std::string_view::npos) return {arg, std::nullopt};
  return {arg.substr(0, equals), std::string(arg.substr(equals + 1))};
}

// The switches that take no value; null for another option.
bool* output_switch(Output& output, std::string_view name) {
  // Returning the address of the matching flag lets the parser set each switch through one branch.
  if (name == quiet_option) return &output.quiet;
  if (name == verbose_option) return &output.verbose;
  if (name == json_option) return &output.json;
  return nullptr;
}

}  // namespace

const char* status_word(ExitStatus status) {
  switch (status) {
    case finished: return "finished";
    case failed: return "failed";
    case bad_usage: return "usage";
    case cancelled: return "cancelled";
  }
  // Reached only by a value outside the enumeration.
  return "failed";
}

bool wants_json(const std::vector<std::string>& args) {
  // Scans the raw words instead of a parsed request, because callers need the answer just when
  // parsing has failed or may not have happened.
  for (const std::string& arg : args) {
    if (arg == end_of_options) return false;
    if (arg == json_option) return true;
  }
  return false;
}

json read_json_argument(const std::string& option, const std::string& value) {
  // The emptiness test guards front(). "@uart.json" reads the file uart.json, and a lone "@" gives
  // an empty path, which fails to open and becomes a usage error.
  const bool from_file = !value.empty() && value.front() == file_marker;
  const std::string text = from_file ? read_file(option, value.substr(1)) : value;
  json parsed;
  try {
    parsed = parse_config_text(text);
  } catch (const json::exception& e) {  // a syntax error, or a number out of a double's range
    throw UsageError(format_text(not_json_text, option, e.what()));
  }
  // Valid JSON of another type is refused too: "[1]" for --component gives "--component: a JSON
  // object is needed, got array".
  if (!parsed.is_object()) throw UsageError(format_text(not_object_text, option, parsed.type_name()));
  return parsed;
}

std::variant<Request, Info> parse_arguments(const std::vector<std::string>& args) {
  std::optional<std::string> connection;
  std::optional<std::string> component;
  Output output;
  std::vector<std::string> files;
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" and an empty argument count as file names, and so does everything after "--",
    // even if it starts with a dash.
    if (options_ended || arg.size() < 2 || arg.front() != '-') {
      files.push_back(arg);
      continue;
    }
    if (arg == end_of_options) {
      options_ended = true;
      continue;
    }
    // Returns at once, so whichever comes first wins: "--help --bogus" prints the manual, while
    // "--bogus --help" is refused.
    if (arg == help_short_option || arg == help_option) return Info::help;
    if (arg == version_option) return Info::version;
    Option option = split_option(arg);
    // Switches may be repeated without harm, unlike the two options with values below.
    if (bool* flag = output_switch(output, option.name)) {
      if (option.inline_value) throw UsageError(format_text(option_takes_no_value_text, option.name));
      *flag = true;
      continue;
    }
    std::optional<std::string>* target = nullptr;
    if (option.name == connection_option) target = &connection;
    if (option.name == component_option) target = &component;
    if (target == nullptr) throw UsageError(format_text(unknown_option_text, option.name));
    if (target->has_value()) throw UsageError(format_text(given_twice_text, option.name));
    if (!option.inline_value) {
      if (i + 1 == args.size()) throw UsageError(format_text(missing_value_text, option.name));
      // The next argument is taken whatever it looks like, and the increment keeps the loop from
      // reading it again: in "--component {} a.bin" the index moves from 0 to 1 here and the loop
      // goes on at 2.
      option.inline_value = args[++i];
    }
    *target = std::move(option.inline_value);
  }
  if (!connection) throw UsageError(format_text(missing_option_text, connection_option));
  if (!component) throw UsageError(format_text(missing_option_text, component_option));
  if (files.empty()) throw UsageError(no_firmware_text);
  if (files.size() > 1) throw UsageError(format_text(two_firmware_text, files[0], files[1]));
  if (output.quiet && output.verbose) throw UsageError(quiet_and_verbose_text);
  // Braced initialisers are evaluated from left to right, so when both arguments are bad the error
  // names --connection.
  Request request{read_json_argument(std::string(connection_option), *connection),
                  read_json_argument(std::string(component_option), *component), files.front(), output};
  check_firmware(request.firmware);
  return request;
}

void check_flasher_parameters(const Request& request) {
  try {
    // The result is dropped; the call is made for its exceptions, whose type decides which option
    // the message blames.
    read_flasher_request(request.connection, request.component);
  } catch (const ConnectionParamError& e) {
    throw UsageError(format_text(bad_parameter_text, connection_option, e.what()));
  } catch (const IFlasher::Error& e) {
    throw UsageError(format_text(bad_parameter_text, component_option, e.what()));
  }
}

RunResult run(const Request& request, FlashProgressPrinter& console, const FlasherFactory& factory) {
  boost::asio::io_context io;
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  CancelToken cancel;
  // A named std::function, so that the handler can refer to itself and wait for the next signal.
  std::function<void(const boost::system::error_code&, int)> on_signal = [&](const boost::system::error_code& error,
                                                                              int) {
    // A wait that ended with an error is not a signal and must not request a cancel.
    if (error) return;
    cancel.request();
    // The cancel is requested in either case; only the notice depends on whether the flasher can
    // stop now.
    console.message(console.cancellable() ? cancel_notice : cannot_cancel_notice);
    // async_wait delivers one signal only, so without this a second Ctrl-C would go unanswered.
    // The pending wait also keeps the io_context supplied with work, so poll() never leaves it
    // stopped.
    signals.async_wait(on_signal);
  };
  signals.async_wait(on_signal);

  FlasherRunHooks hooks;
  hooks.report = [&](const FlasherReport& report) {
    console.report(report.state, report.per_mille, report.done, report.total, report.cancellable);
  };
  // poll() runs the handlers that are ready and returns without blocking. Nothing else drives the
  // io_context, so a signal is answered only as promptly as this hook is called.
  hooks.idle = [&] { io.poll(); };
  const auto failure = [&](const std::string& error) {
    console.message(format_text(error_prefix, error));
    return RunResult{failed, error};
  };
  try {
    // The factory is handed over as a function, so that an error while building the flasher ends
    // in the same handlers as an error while running it.
    const bool finished_run = run_flasher([&] { return factory(request.connection, request.component); },
                                          request.firmware, cancel, hooks);
    console.message(finished_run ? finished_text : cancelled_text);
    return {finished_run ? finished : cancelled, {}};
  } catch (const std::exception& e) {
    return failure(e.what());
  } catch (...) {
    return failure(unexpected_error_text);
  }
}

namespace {

// run_program but for errors that nothing below it turned into an exit status.
int run_command(const std::vector<std::string>& all_args, std::FILE* console, bool console_is_terminal,
                const FlasherFactory& factory) {
  std::vector<std::string> args = all_args;
  std::variant<Request, Info> command;
  RecordOptions record;
  // Declared outside the try block so that the log stays open until the function returns.
  std::unique_ptr<RunLog> log;
  try {
    // Has to come before parse_arguments, which knows none of the record options and would refuse
    // them as unknown.
    record = take_record_options(args);
    // Started before the remaining arguments are parsed, so a usage error found there is printed
    // with the log already running.
    if (record.log_file) log = start_file_log(*record.log_file, {program_name, korvex_version, signing_mode});
    if (record.history) {
      FlashProgressPrinter printer(console, console_is_terminal);
      return print_history(record, stdout, printer);
    }
    command = parse_arguments(args);
    // The manual and the version need no flasher, so only a real request is checked.
    if (const Request* request = std::get_if<Request>(&command)) check_flasher_parameters(*request);
  } catch (const UsageError& e) {
    FlashProgressPrinter printer(console, console_is_terminal);
    printer.message(format_text(error_prefix, e.what()));
    printer.message(usage_hint);
    // No request exists yet, so the line carries a null method, no file and a duration of 0.
    if (wants_json(args)) std::cout << result_line(status_word(bad_usage), nullptr, std::nullopt, 0, e.what()) << std::flush;
    return bad_usage;
  }
  if (const Info* info = std::get_if<Info>(&command)) {
    if (*info == Info::version) {
      std::cout << format_text(version_line, korvex_version) << std::flush;
    } else {
      std::cout << manual << std::flush;
    }
    return finished;
  }
  const Request& request = std::get<Request>(command);
  using Style = FlashProgressPrinter::Style;
  // Quiet is tested first. The redrawn line needs a terminal and no --verbose, since diagnostics
  // would cut into it; all other cases get log lines.
  const Style style = request.output.quiet ? Style::silent
                      : console_is_terminal && !request.output.verbose ? Style::terminal_line
                                                                        : Style::log_lines;
  FlashProgressPrinter printer(console, style);
  HistoryRecorder history(default_history_file());
  // Must come before the run, so that a run that never returns still leaves its row.
  const HistoryRow row = history.begin(flash_history_entry(request));
  // The steady clock keeps the duration right when the system time is changed during a run.
  const auto start = std::chrono::steady_clock::now();
  RunResult result;
  {
    // The enclosing block matters: standard output is restored when it ends. Without that, the
    // JSON result line below would be silenced as well.
    std::optional<SilencedStdout> silenced;
    // When a log is open, its descriptor is handed over so that output hidden from standard output
    // can still reach the log.
    if (!request.output.verbose) silenced.emplace(log ? std::optional(log->log_only_descriptor()) : std::nullopt);
    result = run(request, printer, factory);
  }
  history.end(row, history_outcome_of(result.status), result.error);
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
  if (request.output.json) {
    const auto method = request.component.find(method_member);
    std::cout << result_line(status_word(result.status), method == request.component.end() ? json() : *method,
                             request.firmware, seconds.count(), result.error)
              << std::flush;
  }
  return result.status;
}

}  // namespace

int run_program(const std::vector<std::string>& args, std::FILE* console, bool console_is_terminal,
                const FlasherFactory& factory) {
  // Holds the text beyond the handlers, because the caught exception is gone once its handler
  // ends.
  std::string error;
  try {
    return run_command(args, console, console_is_terminal, factory);
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = unexpected_error_text;
  }
  FlashProgressPrinter printer(console, console_is_terminal);
  printer.message(format_text(error_prefix, error));
  // Looks at the full argument list, since the failure may have come before anything was parsed.
  if (wants_json(args)) std::cout << result_line(status_word(failed), nullptr, std::nullopt, 0, error) << std::flush;
  return failed;
}

}  // namespace flash_cli
