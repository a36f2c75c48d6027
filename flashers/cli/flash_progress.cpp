/*
 * Turns progress reports into either one redrawn terminal line or a thinned series of log lines.
 * Reports and messages share one mutex, which guards the stream and the memory of what was last
 * shown; that memory decides whether a new report is worth writing.
 */
#include "flashers/cli/flash_progress.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "flashers/flasher_state.hpp"

namespace {

constexpr int bar_width = 30;
constexpr int complete = 1000;
constexpr int log_step = 10;
constexpr char bar_done = '#';
constexpr char bar_left = '.';
constexpr const char* erase_to_end_of_line = "\x1b[K";

}  // namespace

FlashProgressPrinter::FlashProgressPrinter(std::FILE* out, Style style) : m_out(out), m_style(style) {}

std::string FlashProgressPrinter::terminal_line(IFlasher::State state, int per_mille, int done, int total) {
  // Multiplying before dividing keeps the fraction: 333 * 30 / 1000 fills 9 of 30 cells.
  const int filled = std::clamp(per_mille, 0, complete) * bar_width / complete;
  std::string bar(static_cast<std::size_t>(filled), bar_done);
  bar.append(static_cast<std::size_t>(bar_width - filled), bar_left);
  return fmt::format("{:<15} [{}] {:4}\u2030 {:>8}/{}", flasher_state_text(state), bar, per_mille, done, total);
}

std::string FlashProgressPrinter::log_line(IFlasher::State state, int per_mille, int done, int total) {
  return fmt::format("{:<15} {:4}\u2030 {:>8}/{}\n", flasher_state_text(state), per_mille, done, total);
}

void FlashProgressPrinter::report(IFlasher::State state, int per_mille, int done, int total, bool cancellable) {
  const std::lock_guard lock(m_mutex);
  // Stored before any early return, so cancellable() is current even in the silent style.
  m_cancellable = cancellable;
  if (m_style == Style::silent) return;
  if (m_style == Style::terminal_line) {
    std::string line = terminal_line(state, per_mille, done, total);
    if (line == m_drawn) return;
    fmt::print(m_out, "\r{}{}", line, erase_to_end_of_line);
    std::fflush(m_out);
    m_drawn = std::move(line);
    return;
  }
  const int tenth = per_mille / log_step;
  // 330 to 339 share tenth 33 and give one line per state; the empty optional lets the first
  // report through.
  if (m_logged_state == state && tenth == m_logged_tenth) return;
  fmt::print(m_out, "{}", log_line(state, per_mille, done, total));
  std::fflush(m_out);
  m_logged_state = state;
  m_logged_tenth = tenth;
}

void FlashProgressPrinter::message(std::string_view text) {
  const std::lock_guard lock(m_mutex);
  end_open_line();
  fmt::print(m_out, "{}\n", text);
  std::fflush(m_out);
}

bool FlashProgressPrinter::cancellable() const {
  const std::lock_guard lock(m_mutex);
  return m_cancellable;
}

// The caller must already hold m_mutex, which is not recursive.
void FlashProgressPrinter::end_open_line() {
  if (m_drawn.empty()) return;
  std::fputc('\n', m_out);
  m_drawn.clear();
}
