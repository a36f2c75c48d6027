#include "flashers/dante/dante_flasher.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <thread>

#include <curl/curl.h>
#include <fmt/format.h>

#include "flashers/dante/tftp_packets.hpp"
#include "flashers/dante/tftp_server_thread.hpp"

namespace {

constexpr const char* exit_command = "exit\r\n";

constexpr const char* downloading_text = "DOWNLOADING";
constexpr const char* checking_text = "CHECKING";
constexpr const char* programming_text = "PROGRAMMING";
constexpr const char* done_text = "DONE";

// netflash3 (platforms 0 and 2)
constexpr const char* netflash3_start = "starting tftp download of";
constexpr const char* netflash3_completed = "Completed";
constexpr const char* netflash3_error = "error";
constexpr std::uint64_t netflash3_download_step = 25600;
constexpr std::uint64_t netflash3_program_step = 256000;
// netflash4 (platform 1)
constexpr const char* netflash4_start = "Starting file download";
constexpr const char* netflash4_transferred = "transferred";
constexpr const char* netflash4_erasing = "Erasing Flash";
constexpr const char* netflash4_writing = "Writing file to";
constexpr std::uint64_t netflash4_download_step = 61440;
constexpr std::uint64_t netflash4_program_step = 39936;
// both
constexpr const char* part_mask = "part_mask:";
constexpr const char* dot = ".";
constexpr const char* line_feed = "\n";
// The tools begin their messages with their name.
constexpr std::string_view tool_prefix = "netflash:";
constexpr std::string_view error_word = "error ";
// The most of a module's line that an error shows (its end).
constexpr std::size_t shown_line_max = 200;

void console(std::string_view text) { std::cout << text << std::flush; }

// Asks the shell for the exit status of the command before: the answer is the marker and the
// number. The marker is followed by a space in the answer and by a quote in the command's echo, so
// the echo never matches it.
constexpr const char* status_command = "echo \"netflash status\" $?\r\n";
constexpr const char* status_marker = "netflash status ";

bool plain_path_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("/._+-").find(c) != std::string_view::npos;
}

// The tool's last line of output: the last non-empty line that is more than progress dots.
std::string last_tool_line(const std::vector<std::string>& lines) {
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    const std::size_t text = line->find_first_not_of(". ");
    if (text != std::string::npos && *line != "#") return line->substr(text);
  }
  return {};
}

// A module's line as an error shows it: its end when it is long (not starting inside a UTF-8
// sequence), control bytes and backslashes escaped.
std::string shown(std::string_view line) {
  if (line.size() > shown_line_max) {
    std::size_t start = line.size() - shown_line_max;
    while (start < line.size() && (static_cast<unsigned char>(line[start]) & 0xC0) == 0x80) ++start;
    return "..." + tftp::detail::escaped(line.substr(start));
  }
  return tftp::detail::escaped(line);
}

// What the module reported, without the tool's name and the word "error" before the reason
// ("netflash: error TFTP error 1: ..." is "TFTP error 1: ...").
std::string reported(std::string_view line) {
  const auto drop = [&line](std::string_view word) {
    if (line.starts_with(word) && line.size() > word.size()) {
      line.remove_prefix(word.size());
      line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
    }
  };
  drop(tool_prefix);
  drop(error_word);
  return shown(line);
}

// The module's tool said why it stopped: that is the cause the user reads, not what became of
// the transfer meanwhile.
class ModuleReport : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace

std::string shell_quoted(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"' || c == '$' || c == '`') quoted += '\\';
    quoted += c;
  }
  return quoted + '"';
}

std::string url_segment(std::string_view name) {
  const std::unique_ptr<char, decltype(&curl_free)> encoded(
      curl_easy_escape(nullptr, name.data(), static_cast<int>(name.size())), &curl_free);
  if (!encoded) throw std::bad_alloc();
  return encoded.get();
}

bool has_control_byte(std::string_view path) {
  return std::any_of(path.begin(), path.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

std::string shell_word(std::string_view path) {
  for (char c : path) {
    if (!plain_path_char(c)) return shell_quoted(path);
  }
  return std::string(path);
}

DanteFlasher::DanteFlasher(const std::string& hostname, int port, const std::string& username,
                           const std::string& password, int tftp_port, unsigned long timeout_ms) try
    : m_tftp_port(tftp_port), m_session(hostname, port, username, password, timeout_ms) {
} catch (const std::exception& failure) {
  // Logging in is the first step of an update: the user reads it as its start.
  throw Error(State::Initializing, failure.what());
}

DanteFlasher::~DanteFlasher() = default;

void DanteFlasher::report_bytes(State state, std::uint64_t per_mille, std::uint64_t done, std::uint64_t total, bool cancellable) {
  report(state, static_cast<int>(per_mille), static_cast<int>(done), static_cast<int>(total), cancellable);
}

void DanteFlasher::report_phase(State state, std::uint64_t done, std::uint64_t size, std::uint64_t base,
                                std::uint64_t span, bool cancellable) {
  // A module that prints more dots than the file has steps stays at the end of its phase.
  const std::uint64_t counted = done < size ? done : size;
  report_bytes(state, base + counted * span / size, counted, size, cancellable);
}

bool DanteFlasher::flash(const std::string& path, const CancelToken& cancel) {
  return in_reported_phase([&] { return run(path, cancel); });
}

bool DanteFlasher::run(const std::string& path, const CancelToken& cancel) {
  // The module's line editor would act on ^U, ^W, DEL or ESC and undo the quoting.
  if (has_control_byte(path)) {
    throw std::invalid_argument(fmt::format(fmt::runtime(dante_text::unsendable_path), tftp::detail::escaped(path)));
  }
  if (std::filesystem::file_size(path) == 0) {
    throw std::invalid_argument(fmt::format(fmt::runtime(dante_text::empty_file), path));
  }
  if (m_session.local_address().empty()) throw std::runtime_error(std::string(dante_text::no_local_address));
  m_stage = Stage::downloading;
  // Every flash has a server and an I/O context of its own; nothing of them outlives the call.
  tftp::server_thread serving(static_cast<std::uint16_t>(m_tftp_port), path);
  bool finished = false;
  try {
    finished = m_session.platform() == DanteModuleSession::Armv7 ? flash_netflash4(path, cancel)
                                                                 : flash_netflash3(path, cancel);
  } catch (const simple_telnet_client::Cancelled&) {
    // A wait before programming saw the request: the run stops as at a cancel point.
    finished = false;
  } catch (const std::exception& failure) {
    // "exit" while the tool still writes the flash could end it halfway: the session is left open.
    if (m_stage != Stage::programming) {
      try {
        m_session.send_raw(exit_command);
      } catch (const std::exception&) {
        // the connection is gone; the first error is the one to report
      }
    }
    // While the module downloads, what went wrong with the transfer is the cause of whatever the
    // module did next (stopped printing, closed the line).
    if (m_stage == Stage::downloading && dynamic_cast<const ModuleReport*>(&failure) == nullptr) {
      if (const auto cause = serving.failure()) throw std::runtime_error(*cause);
    }
    throw;
  }
  m_session.send_raw(exit_command);
  return finished;
}

std::size_t DanteFlasher::wait_before_programming(const std::vector<std::string>& texts, const CancelToken& cancel) {
  return m_session.wait_for(texts, {.deadline = {}, .keep_going = [&cancel] { return !cancel.requested(); }});
}

void DanteFlasher::module_stopped(bool printed_error, const CancelToken& cancel) {
  if (printed_error) {
    try {
      wait_before_programming({line_feed}, cancel);  // the rest of the error line
    } catch (const simple_telnet_client::TimeoutError&) {
      // what came of it is all there is
    }
  }
  const auto lines = m_session.command_output_lines();
  std::string line;
  if (printed_error) {
    const auto with_error = std::find_if(lines.rbegin(), lines.rend(), [](const std::string& l) {
      return l.find(netflash3_error) != std::string::npos;
    });
    if (with_error != lines.rend()) line = *with_error;
  }
  if (line.empty()) line = last_tool_line(lines);
  throw ModuleReport(fmt::format(fmt::runtime(dante_text::module_reported), reported(line)));
}

void DanteFlasher::start_programming() {
  m_stage = Stage::programming;
  m_programming_deadline = std::chrono::steady_clock::now() + m_programming_limit;
}

std::size_t DanteFlasher::wait_while_programming(const std::vector<std::string>& texts) {
  try {
    if (std::chrono::steady_clock::now() < m_programming_deadline) {
      return m_session.wait_for(texts, {.deadline = m_programming_deadline, .keep_going = {}});
    }
  } catch (const simple_telnet_client::TimeoutError&) {
    // programming's time is up
  }
  const std::chrono::duration<double, std::ratio<60>> minutes = m_programming_limit;
  throw std::runtime_error(fmt::format(fmt::runtime(dante_text::programming_unfinished), minutes.count(),
                                       shown(last_tool_line(m_session.command_output_lines()))));
}

void DanteFlasher::check_tool_status() {
  m_stage = Stage::programmed;
  const std::string last_line = last_tool_line(m_session.command_output_lines());
  m_session.send_command(status_command);
  m_session.wait_for({status_marker});
  m_session.wait_for({std::string(dante_text::line_end)});
  const auto answer = m_session.output_lines();
  const std::string status = answer.empty() ? std::string() : answer.front();
  m_session.wait_for({std::string(dante_text::shell_prompt)});
  if (status == "0") return;
  if (status.empty() || status.find_first_not_of("0123456789") != std::string::npos) {
    throw std::runtime_error(fmt::format(fmt::runtime(dante_text::no_tool_status), status));
  }
  throw std::runtime_error(fmt::format(fmt::runtime(dante_text::tool_failed), shown(last_line), status));
}

bool DanteFlasher::flash_netflash3(const std::string& path, const CancelToken& cancel) {
  const std::uint64_t size = std::filesystem::file_size(path);
  const std::string name = std::filesystem::path(path).filename().string();
  m_session.send_command(fmt::format("netflash3 -p {} tftp://{}/{} dnt\r\n", m_tftp_port, m_session.local_address(),
                                     shell_quoted(url_segment(name))));
  console(downloading_text);
  report_bytes(State::Downloading, 0, 0, size, true);
  const std::string prompt(dante_text::shell_prompt);
  wait_before_programming({netflash3_start}, cancel);
  // An error line or the prompt means the tool has given up: the download is over for good. They
  // come before the dot in the list, so that a dot in the error line is not taken for progress.
  for (std::uint64_t k = 0;; ++k) {
    const std::size_t seen = wait_before_programming({netflash3_completed, netflash3_error, prompt, dot}, cancel);
    if (seen == 0) break;
    if (seen != 3) module_stopped(seen == 1, cancel);
    console(dot);
    report_phase(State::Downloading, netflash3_download_step * k, size, 0, 333, true);
    if (cancel.requested()) return false;
  }
  console(fmt::format("\n{}", checking_text));
  report_bytes(State::Checking, 333, 0, size, true);
  if (wait_before_programming({part_mask, prompt}, cancel) != 0) module_stopped(false, cancel);
  if (cancel.requested()) return false;
  console(fmt::format("\n{}", programming_text));
  start_programming();
  report_bytes(State::Programming, 666, 0, size, false);
  for (std::uint64_t k = 0;; ++k) {
    if (wait_while_programming({std::string(dante_text::shell_prompt), dot}) == 0) break;
    console(dot);
    report_phase(State::Programming, netflash3_program_step * k, size, 666, 333, false);
  }
  check_tool_status();
  console(fmt::format("\n{}\n", done_text));
  report_bytes(State::Done, 1000, size, size, false);
  return true;
}

bool DanteFlasher::flash_netflash4(const std::string& path, const CancelToken& cancel) {
  const std::uint64_t size = std::filesystem::file_size(path);
  m_session.send_command(fmt::format("netflash4 tftp://{}:{} {} dnt\r\n", m_session.local_address(), m_tftp_port, shell_word(path)));
  console(downloading_text);
  report_bytes(State::Downloading, 0, 0, size, true);
  const std::string prompt(dante_text::shell_prompt);
  wait_before_programming({netflash4_start}, cancel);
  for (std::uint64_t k = 0;; ++k) {
    const std::size_t seen = wait_before_programming({netflash4_transferred, prompt, dot}, cancel);
    if (seen == 0) break;
    if (seen == 1) module_stopped(false, cancel);
    console(dot);
    report_phase(State::Downloading, netflash4_download_step * k, size, 0, 333, true);
    if (cancel.requested()) return false;
  }
  report_bytes(State::Checking, 333, 0, size, true);
  console(fmt::format("\n{}", checking_text));
  if (wait_before_programming({part_mask, prompt}, cancel) != 0) module_stopped(false, cancel);
  if (cancel.requested()) return false;
  console(fmt::format("\n{}", programming_text));
  start_programming();
  report_bytes(State::Programming, 333, 0, size, false);
  for (std::uint64_t k = 0;; ++k) {
    if (wait_while_programming({netflash4_erasing, netflash4_writing, std::string(dante_text::shell_prompt), dot}) == 2) {
      break;
    }
    console(dot);
    report_phase(State::Programming, netflash4_program_step * k, size, 333, 666, false);
  }
  check_tool_status();
  console(fmt::format("\n{}\n", done_text));
  report_bytes(State::Programming, 1000, size, size, false);
  return true;
}
