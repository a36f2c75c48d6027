/*
 * Formats times for the log and stamps output lines as their bytes arrive in pieces.
 * LogLineStamper carries an unfinished line from one add to the next, so each output needs its own
 * instance, and flush must come last to get the remainder.
 */
#include "logging/log_lines.hpp"

#include <ctime>
#include <utility>

#include <fmt/format.h>

namespace {

using Clock = std::chrono::system_clock;

std::string time_text(Clock::time_point time, bool local) {
  // Rounding down keeps the milliseconds within 0 to 999 even before 1970: -0.5 s becomes second
  // -1 and 500 ms.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(time - seconds).count();
  const std::time_t whole = Clock::to_time_t(seconds);
  std::tm parts{};
  if (local) {
    localtime_r(&whole, &parts);
  } else {
    gmtime_r(&whole, &parts);
  }
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", parts.tm_year + 1900, parts.tm_mon + 1,
                     parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, millis);
}

}  // namespace

std::string local_time_text(Clock::time_point time) { return time_text(time, true); }

std::string utc_time_text(Clock::time_point time) { return time_text(time, false); }

// Adding "ab" returns nothing; adding "c\nd" then returns "abc\n" under the first call's stamp and
// holds "d" under the second's.
std::string LogLineStamper::add(std::string_view bytes, Clock::time_point arrived) {
  std::string complete;
  while (!bytes.empty()) {
    if (!m_in_line) {
      m_held += local_time_text(arrived);
      m_held += ' ';
      m_in_line = true;
    }
    const std::size_t end = bytes.find('\n');
    const std::size_t taken = end == std::string_view::npos ? bytes.size() : end + 1;
    m_held.append(bytes.substr(0, taken));
    bytes.remove_prefix(taken);
    if (end != std::string_view::npos) {
      complete += m_held;
      m_held.clear();
      m_in_line = false;
    }
  }
  // The 24 bytes of the stamp count towards the limit. m_in_line stays true, which keeps the rest
  // of the line from being stamped again.
  if (m_held.size() >= held_line_limit) complete += std::exchange(m_held, {});
  return complete;
}

std::string LogLineStamper::flush() { return std::exchange(m_held, {}); }
