#pragma once
// Progress of one flasher run as the command line shows it on standard error: on a terminal one
// line redrawn in place, elsewhere (a pipe, a log file) one line per state change and per 10 per
// mille, so a log stays short and readable.
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "flashers/iflasher.hpp"

class FlashProgressPrinter {
 public:
  // How reports are shown: one redrawn line, a line per change, or not at all (messages still are).
  enum class Style { terminal_line, log_lines, silent };

  // Writes to the stream (not owned).
  FlashProgressPrinter(std::FILE* out, Style style);
  // `terminal` picks the redrawn line, else the log lines.
  FlashProgressPrinter(std::FILE* out, bool terminal)
      : FlashProgressPrinter(out, terminal ? Style::terminal_line : Style::log_lines) {}

  // One progress report of the flasher; callable from any thread.
  void report(IFlasher::State state, int per_mille, int done, int total, bool cancellable);

  // A line of its own (a notice, the outcome); ends a redrawn progress line first.
  void message(std::string_view text);

  // Whether the last report said the flasher still polls its cancel flag (false before any).
  bool cancellable() const;

  // The terminal line of a report, without the carriage return: state text, bar, per mille,
  // done/total.
  static std::string terminal_line(IFlasher::State state, int per_mille, int done, int total);

  // The line written for a report when the output is not a terminal, line end included.
  static std::string log_line(IFlasher::State state, int per_mille, int done, int total);

 private:
  void end_open_line();

  mutable std::mutex m_mutex;
  std::FILE* m_out;
  Style m_style;
  bool m_cancellable = false;
  std::string m_drawn;                      // terminal: the line on screen, empty once ended
  std::optional<IFlasher::State> m_logged_state;  // log: state and tenth of the last line
  int m_logged_tenth = 0;
};
