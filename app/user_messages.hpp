#pragma once
// What the user reads when a step fails: what happened and what to do, in plain words. The
// technical text (library errors, return codes, connection ids, USB locations) is kept as the
// details, which the error box shows behind its "Details" expander and the log holds.
#include <exception>
#include <string>

struct ConnectOutcome;
struct SearchProblem;

struct UserMessage {
  std::string text;
  std::string details;
};

namespace user_text {
inline constexpr const char* search_failed =
    "The search for the device stopped with an error.\n\n"
    "Check that the device is connected and switched on, then press Next to search again.";
inline constexpr const char* network_search_unavailable =
    "The search for network devices could not start: this computer has no network connection on which to "
    "look for them.\n\nConnect the computer to the device's network (or switch its network connection on), "
    "then press Next to search again.";
inline constexpr const char* file_not_matching =
    "The file {} does not match the checksum that the firmware list gives for it: it may have been damaged on "
    "the way, or the server holds another file. Nothing was written to the device.\n\n"
    "Press Next to fetch it again; if it happens again, send the log to support.";
inline constexpr const char* file_not_ready =
    "The file {} could not be made ready for the update. Nothing was written to the device.\n\n"
    "Check the computer's network connection, then press Next to try again.";
inline constexpr const char* files_not_ready =
    "The firmware files could not be made ready for the update. Nothing was written to the device.\n\n"
    "Check the computer's network connection, then press Next to try again.";
inline constexpr const char* module_not_answering =
    "The device was found, but its network module does not answer.\n\n"
    "Check that the device's network port is connected to the same network as this computer. If the device "
    "was switched on just now, wait a minute, then press Next to search again.";
inline constexpr const char* usb_not_answering =
    "The device was found, but its USB connection could not be opened.\n\n"
    "Unplug the USB cable and plug it in again, then press Next to search again. If it happens again, close "
    "any other program that may use the device.";
inline constexpr const char* connection_not_answering =
    "The device was found, but one of its connections does not answer.\n\n"
    "Check its cables and that it is switched on, then press Next to search again.";
inline constexpr const char* connection_failed_detail = "Failed to establish connection for '{}'.";
inline constexpr const char* network_search_not_run =
    "The search for network devices could not run: this computer has no network connection on which to look "
    "for them.";
inline constexpr const char* network_search_failed = "The search for network devices could not run.";
inline constexpr const char* usb_search_failed =
    "The search for USB devices could not run: the USB devices could not be read.";
inline constexpr const char* other_search_failed = "The search \"{}\" could not run.";
inline constexpr const char* update_stopped = "The update did not finish: {}.";
inline constexpr const char* update_stopped_somewhere = "The update did not finish.";
}  // namespace user_text

// An error of the device search behind the first page.
UserMessage search_error_message(const std::exception& error);
// One line for a search method that could not run (its error's text is in the log).
std::string search_problem_text(const SearchProblem& problem);
// An error of the download and check of the chosen files (FileFetchFailed names the file).
UserMessage download_error_message(const std::exception& error);
// A device whose connection did not answer its check (ConnectOutcome::Result::connection_failed).
UserMessage connection_failed_message(const ConnectOutcome& outcome);
// An update run that failed at the file of the programming page's file line ("" when unknown).
UserMessage update_failed_message(const std::string& error, const std::string& file_line, const std::string& advice);
