#pragma once
// The time stamps of the log: every line of the log file begins with the local time at which its
// first byte reached the log ("2026-12-18 12:34:56.789 "), so that support can line the log up with
// what the user saw and with the device's own records.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

// A time as the log shows it, in local time with milliseconds: "2026-12-18 12:34:56.789".
std::string local_time_text(std::chrono::system_clock::time_point time);
// The same time in UTC.
std::string utc_time_text(std::chrono::system_clock::time_point time);

// Turns the bytes of one output, as they arrive, into log text in which every line begins with
// the time stamp of its first byte and a blank. An unfinished line is held back until its end
// arrives, so that a line written in pieces gets one stamp and the lines of two outputs do not run
// into each other; a line longer than held_line_limit is let through as it stands, and its rest
// follows without a stamp of its own.
class LogLineStamper {
 public:
  static constexpr std::size_t held_line_limit = 4096;

  // The log text that these bytes, arrived at that time, complete: whole lines, stamped.
  std::string add(std::string_view bytes, std::chrono::system_clock::time_point arrived);
  // What is held of an unfinished line, stamped, for the end of the log.
  std::string flush();

 private:
  std::string m_held;
  bool m_in_line = false;
};
