/*
 * Chooses the plain sentence for a failure and keeps the technical text beside it where the result
 * has details. The functions do not depend on each other: they choose by an error's text or class,
 * by a method or connection type, or by whether a file is known, and use a more general sentence
 * when nothing matches.
 */
#include "app/user_messages.hpp"

#include <fmt/format.h>

#include "devices/mdns/mdns_events.hpp"
#include "update/device_session.hpp"
#include "update/firmware_fetch.hpp"

namespace {

constexpr const char* telnet_type = "telnet";
constexpr const char* ftdi_type = "ftdi";
constexpr const char* uart_type = "uart";
constexpr const char* mdns_type = "mdns";

}  // namespace

UserMessage search_error_message(const std::exception& error) {
  // Held as a std::string so that the comparison goes by characters; only this exact text selects
  // the advice about a missing network.
  const std::string what = error.what();
  if (what == mdns::text_no_sockets) return {user_text::network_search_unavailable, what};
  return {user_text::search_failed, what};
}

std::string search_problem_text(const SearchProblem& problem) {
  if (problem.method_type == mdns_type) {
    return problem.error == mdns::text_no_sockets ? user_text::network_search_not_run : user_text::network_search_failed;
  }
  if (problem.method_type == ftdi_type || problem.method_type == uart_type) return user_text::usb_search_failed;
  return fmt::format(fmt::runtime(user_text::other_search_failed), problem.method_id);
}

UserMessage download_error_message(const std::exception& error) {
  // Null for an exception of another class, which cannot name the file, so the general text is
  // used.
  const auto* file = dynamic_cast<const FileFetchFailed*>(&error);
  if (file == nullptr) return {user_text::files_not_ready, error.what()};
  // Both formats take the file name in their one {}. With fmt::runtime a faulty format shows only
  // when the message is made, as an exception.
  const char* format = file->digest_mismatch() ? user_text::file_not_matching : user_text::file_not_ready;
  return {fmt::format(fmt::runtime(format), file->file_name()), error.what()};
}

UserMessage connection_failed_message(const ConnectOutcome& outcome) {
  // For connection "a" with the detail "timeout", the details are "Failed to establish connection
  // for 'a'." with "timeout" on the next line.
  std::string details = fmt::format(fmt::runtime(user_text::connection_failed_detail), outcome.failed_connection);
  if (!outcome.failure_detail.empty()) details += "\n" + outcome.failure_detail;
  if (outcome.failed_connection_type == telnet_type) return {user_text::module_not_answering, details};
  if (outcome.failed_connection_type == ftdi_type || outcome.failed_connection_type == uart_type) {
    return {user_text::usb_not_answering, details};
  }
  return {user_text::connection_not_answering, details};
}

UserMessage update_failed_message(const std::string& error, const std::string& file_line, const std::string& advice) {
  // A file line "x.bin" gives "The update did not finish: x.bin."; the advice comes after a blank
  // line.
  std::string text = file_line.empty() ? std::string(user_text::update_stopped_somewhere)
                                       : fmt::format(fmt::runtime(user_text::update_stopped), file_line);
  if (!advice.empty()) text += "\n\n" + advice;
  return {text, error};
}
