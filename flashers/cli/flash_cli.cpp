#include "flashers/cli/flash_cli.hpp"

#include <cerrno>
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
#include "flashers/cli/flash_cli_record.hpp"
#include "flashers/flasher_run.hpp"
#include "history/history_recorder.hpp"
#include "logging/run_log.hpp"

namespace flash_cli {
namespace {

using nlohmann::json;

constexpr std::string_view connection_option = "--connection";
constexpr std::string_view component_option = "--component";
constexpr std::string_view end_of_options = "--";
constexpr char file_marker = '@';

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

constexpr const char* finished_text = "Finished.";
constexpr const char* cancelled_text = "Cancelled.";
constexpr const char* cancel_notice = "Cancel requested, stopping after the current step.";
constexpr const char* cannot_cancel_notice =
    "Cancel requested, but the flasher cannot stop now; it finishes its run.";

std::string format_text(const char* text, const auto&... args) {
  return fmt::format(fmt::runtime(text), args...);
}

// Opens a file for reading or says why not (a folder opens but reads nothing).
std::ifstream open_for_reading(const std::string& path, const std::function<std::string(const char*)>& describe) {
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) throw UsageError(describe(std::strerror(EISDIR)));
  std::ifstream in(path, std::ios::binary);
  if (!in) throw UsageError(describe(std::strerror(errno)));
  return in;
}

std::string read_file(const std::string& option, const std::string& path) {
  std::ifstream in = open_for_reading(
      path, [&](const char* reason) { return format_text(unreadable_file_text, option, path, reason); });
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void check_firmware(const std::string& path) {
  open_for_reading(path, [&](const char* reason) { return format_text(unreadable_firmware_text, path, reason); });
}

// Splits "--name=value"; the value of "--name" is the next argument.
struct Option {
  std::string_view name;
  std::optional<std::string> inline_value;
};

Option split_option(std::string_view arg) {
  const auto equals = arg.find('=');
  if (equals == std::string_view::npos) return {arg, std::nullopt};
  return {arg.substr(0, equals), std::string(arg.substr(equals + 1))};
}

}  // namespace

json read_json_argument(const std::string& option, const std::string& value) {
  const bool from_file = !value.empty() && value.front() == file_marker;
  const std::string text = from_file ? read_file(option, value.substr(1)) : value;
  json parsed;
  try {
    parsed = parse_config_text(text);
  } catch (const json::exception& e) {  // a syntax error, or a number out of a double's range
    throw UsageError(format_text(not_json_text, option, e.what()));
  }
  if (!parsed.is_object()) throw UsageError(format_text(not_object_text, option, parsed.type_name()));
  return parsed;
}

std::optional<Request> parse_arguments(const std::vector<std::string>& args) {
  std::optional<std::string> connection;
  std::optional<std::string> component;
  std::vector<std::string> files;
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (options_ended || arg.size() < 2 || arg.front() != '-') {
      files.push_back(arg);
      continue;
    }
    if (arg == end_of_options) {
      options_ended = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") return std::nullopt;
    Option option = split_option(arg);
    std::optional<std::string>* target = nullptr;
    if (option.name == connection_option) target = &connection;
    if (option.name == component_option) target = &component;
    if (target == nullptr) throw UsageError(format_text(unknown_option_text, option.name));
    if (target->has_value()) throw UsageError(format_text(given_twice_text, option.name));
    if (!option.inline_value) {
      if (i + 1 == args.size()) throw UsageError(format_text(missing_value_text, option.name));
      option.inline_value = args[++i];
    }
    *target = std::move(option.inline_value);
  }
  if (!connection) throw UsageError(format_text(missing_option_text, connection_option));
  if (!component) throw UsageError(format_text(missing_option_text, component_option));
  if (files.empty()) throw UsageError(no_firmware_text);
  if (files.size() > 1) throw UsageError(format_text(two_firmware_text, files[0], files[1]));
  Request request{read_json_argument(std::string(connection_option), *connection),
                  read_json_argument(std::string(component_option), *component), files.front()};
  check_firmware(request.firmware);
  return request;
}

ExitStatus run(const Request& request, FlashProgressPrinter& console, const FlasherFactory& factory,
               std::string* error_text) {
  boost::asio::io_context io;
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  CancelToken cancel;
  std::function<void(const boost::system::error_code&, int)> on_signal = [&](const boost::system::error_code& error,
                                                                              int) {
    if (error) return;
    cancel.request();
    console.message(console.cancellable() ? cancel_notice : cannot_cancel_notice);
    signals.async_wait(on_signal);
  };
  signals.async_wait(on_signal);

  FlasherRunHooks hooks;
  hooks.report = [&](const FlasherReport& report) {
    console.report(report.state, report.per_mille, report.done, report.total, report.cancellable);
  };
  hooks.idle = [&] { io.poll(); };
  try {
    const bool finished_run = run_flasher([&] { return factory(request.connection, request.component); },
                                          request.firmware, cancel, hooks);
    console.message(finished_run ? finished_text : cancelled_text);
    return finished_run ? finished : cancelled;
  } catch (const std::exception& e) {
    console.message(format_text(error_prefix, e.what()));
    if (error_text != nullptr) *error_text = e.what();
    return failed;
  }
}

int run_program(const std::vector<std::string>& all_args, std::FILE* console, bool console_is_terminal,
                const FlasherFactory& factory) {
  FlashProgressPrinter printer(console, console_is_terminal);
  std::vector<std::string> args = all_args;
  std::optional<Request> request;
  RecordOptions record;
  std::unique_ptr<RunLog> log;
  try {
    record = take_record_options(args);
    if (record.log_file) log = start_file_log(*record.log_file);
    if (record.history) return print_history(record, stdout, printer);
    request = parse_arguments(args);
  } catch (const UsageError& e) {
    printer.message(format_text(error_prefix, e.what()));
    printer.message(usage_hint);
    return bad_usage;
  }
  if (!request) {
    std::cout << manual << std::flush;
    return finished;
  }
  HistoryRecorder history(default_history_file());
  const HistoryRow row = history.begin(flash_history_entry(*request));
  std::string error;
  const ExitStatus status = run(*request, printer, factory, &error);
  history.end(row, history_outcome_of(status), error);
  return status;
}

}  // namespace flash_cli
