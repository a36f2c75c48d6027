/*
 * Takes the recording and history options out of a command line, prints the stored history and
 * builds the history row of a run. take_record_options comes first, because it rewrites the
 * argument list in place and the options it returns steer print_history. Mistakes on the command
 * line leave as UsageError, while an exception from reading the history becomes a console message
 * and the failed status. flash_history_entry works from the request and its firmware file, and a
 * missing detail leaves its field empty instead of stopping the run.
 */
#include "flashers/cli/flash_cli_record.hpp"

#include <charconv>
#include <exception>
#include <filesystem>
#include <string_view>

#include <fmt/format.h>

#include "config/diagnostics.hpp"
#include "config/download.hpp"
#include "config/json_utils.hpp"
#include "history/history_text.hpp"

namespace flash_cli {
namespace {

using nlohmann::json;

constexpr std::string_view log_option = "--log";
constexpr std::string_view history_option = "--history";
constexpr std::string_view json_option = "--json";
constexpr std::string_view limit_option = "--limit";

constexpr const char* needs_value_text = "option {} needs a value";
constexpr const char* given_twice_text = "option {} is given twice";
constexpr const char* only_with_history_text = "option {} belongs to --history";
constexpr const char* not_with_history_text = "--history prints the history and runs nothing; {} does not go with it";
constexpr const char* bad_limit_text = "option --limit needs a positive whole number, got \"{}\"";
constexpr const char* no_history_text = "korvex-flash: no update history: {}";
constexpr const char* history_unreadable_text = "korvex-flash: {}";
constexpr const char* no_history_file_text = "neither XDG_DATA_HOME nor HOME is set";

// The texts arrive as plain pointers, so fmt checks them only at run time: a placeholder without
// an argument throws fmt::format_error instead of failing the build.
std::string format_text(const char* text, const auto&... args) { return fmt::format(fmt::runtime(text), args...); }

// "--name=value" or "--name value"; the value, and the arguments it took.
std::string option_value(const std::vector<std::string>& args, std::size_t& i, std::string_view name) {
  const std::string& arg = args[i];
  if (arg.size() > name.size() && arg[name.size()] == '=') return arg.substr(name.size() + 1);
  if (i + 1 == args.size()) throw UsageError(format_text(needs_value_text, name));
  // Advancing i also moves the caller's loop past the value, which is taken even when it begins
  // with dashes.
  return args[++i];
}

bool is_option(const std::string& arg, std::string_view name) {
  // The character after the name must be '=', so "--limit=5" matches --limit but "--limits" does
  // not.
  return arg == name || (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=');
}

std::size_t read_limit(const std::string& text) {
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so "12x" gives 12 with end short of the
  // text's end and is refused. An empty text, a leading sign and a number too large for size_t are
  // refused as well.
  if (error != std::errc() || end != text.data() + text.size() || value == 0) {
    throw UsageError(format_text(bad_limit_text, text));
  }
  return value;
}

std::string text_member(const json& object, const char* name) {
  if (!object.is_object()) return {};
  const auto found = object.find(name);
  return found == object.end() || found->is_null() ? std::string() : json_utils::to<std::string>(*found);
}

}  // namespace

RecordOptions take_record_options(std::vector<std::string>& args) {
  RecordOptions options;
  std::vector<std::string> rest;
  bool json_given = false;
  std::optional<std::string> limit_given;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The "--" itself is kept along with what follows, so in a history query it is refused as an
    // extra argument.
    if (arg == "--") {  // what follows is the run's
      rest.insert(rest.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    if (is_option(arg, log_option)) {
      if (options.log_file) throw UsageError(format_text(given_twice_text, log_option));
      options.log_file = option_value(args, i, log_option);
    } else if (arg == history_option) {
      options.history = true;
    } else if (arg == json_option) {
      json_given = true;
      rest.push_back(arg);  // the run may have a --json of its own
    } else if (is_option(arg, limit_option)) {
      if (limit_given) throw UsageError(format_text(given_twice_text, limit_option));
      limit_given = option_value(args, i, limit_option);
    } else {
      rest.push_back(arg);
    }
  }
  // Checked after the loop, so --limit may stand before or after --history.
  if (limit_given && !options.history) throw UsageError(format_text(only_with_history_text, limit_option));
  if (options.history) {
    if (limit_given) options.limit = read_limit(*limit_given);
    options.json = json_given;
    for (const std::string& arg : rest) {
      if (arg != json_option) throw UsageError(format_text(not_with_history_text, arg));
    }
    rest.clear();
  }
  // The caller's list changes only here, so a UsageError leaves it as it was.
  args = std::move(rest);
  return options;
}

int print_history(const RecordOptions& options, std::FILE* out, FlashProgressPrinter& console) {
  const auto file = default_history_file();
  if (!file) {
    console.message(format_text(no_history_text, no_history_file_text));
    return failed;
  }
  // A history not yet written is an empty one; the database is not made just to be read.
  std::vector<HistoryEntry> rows;
  std::error_code ignored;
  if (std::filesystem::exists(*file, ignored)) {
    try {
      rows = HistoryStore(*file).newest(options.limit);
    } catch (const std::exception& error) {
      console.message(format_text(history_unreadable_text, error.what()));
      return failed;
    }
  }
  // The whole output is built before any of it is written, so an exception while formatting leaves
  // nothing half printed.
  std::string text;
  if (options.json) {
    // A file name or an error line that is not UTF-8 is shown with replacement characters.
    for (const HistoryEntry& row : rows) text += diagnostics::masked_dump(history_json(row)) + "\n";
  } else {
    text = history_table(rows);
  }
  std::fputs(text.c_str(), out);
  std::fflush(out);
  return finished;
}

HistoryEntry flash_history_entry(const Request& request) {
  HistoryEntry entry;
  entry.program = history_program::flash;
  entry.component = text_member(request.component, "description");
  if (entry.component.empty()) entry.component = text_member(request.component, "method");
  entry.version_chosen = text_member(request.component, "version");
  // json::value throws on anything but an object, hence the test; the null used instead makes
  // text_member return empty strings.
  const json params = request.connection.is_object() ? request.connection.value("params", json::object()) : json();
  entry.device = text_member(params, "location");
  if (entry.device.empty()) entry.device = text_member(params, "hostname");
  entry.file = std::filesystem::path(request.firmware).filename().string();
  try {
    // Both digests share one try: if the first throws, neither is set, and the row is still
    // returned.
    entry.md5 = md5_of_file(request.firmware);
    entry.sha256 = sha256_of_file(request.firmware);
  } catch (const std::exception&) {
    // The run reports an unreadable file itself.
  }
  return entry;
}

const char* history_outcome_of(ExitStatus status) {
  switch (status) {
    case finished:
      return history_outcome::success;
    case cancelled:
      return history_outcome::cancelled;
    default:
      return history_outcome::failed;
  }
}

}  // namespace flash_cli
