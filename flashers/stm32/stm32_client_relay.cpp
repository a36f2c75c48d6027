#include "flashers/stm32/stm32_client_relay.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

using State = IFlasher::State;

constexpr int complete = 1000;
// Per mille of a write that the erase stands for; writing and verifying share the rest equally.
constexpr int erase_share = 100;
// Error lines kept for the error text: enough for the cause and what the client made of it.
constexpr std::size_t kept_error_lines = 8;
constexpr const char* silent_failure = "the bootloader client failed without a message";

int share(std::uint64_t done, std::uint64_t total, int of) {
  if (total == 0) return of;
  return static_cast<int>(std::min<std::uint64_t>(done, total) * static_cast<std::uint64_t>(of) / total);
}

// The phase a failure names.
State phase_of(Stm32Phase phase) {
  switch (phase) {
    case STM32_PHASE_CONNECTING: return State::Initializing;
    case STM32_PHASE_ERASING: return State::Erasing;
    case STM32_PHASE_WRITING: return State::Programming;
    case STM32_PHASE_VERIFYING: return State::Verifying;
    case STM32_PHASE_READING: return State::Reading;
    case STM32_PHASE_RESETTING: return State::Programming;  // the reset ends the programming
  }
  return State::Programming;
}

// The state a report shows. Blocks are written and verified in turn: the reports stay in
// Programming rather than switching state twice a block.
State state_of(Stm32Phase phase) {
  return phase == STM32_PHASE_VERIFYING ? State::Programming : phase_of(phase);
}

}  // namespace

Stm32ClientRelay::Stm32ClientRelay(const IFlasher::ProgressCallback& report, const CancelToken& cancel)
    : m_report(report), m_cancel(cancel) {}

Stm32ClientHooks Stm32ClientRelay::hooks() {
  Stm32ClientHooks hooks;
  hooks.console = Stm32Console{on_console, this};
  hooks.progress = on_progress;
  hooks.cancel_requested = on_cancel;
  hooks.context = this;
  return hooks;
}

void Stm32ClientRelay::on_console(void* context, Stm32ConsoleStream stream, const char* text) {
  // The client's whole console is part of the updater's diagnostics on standard output.
  std::fputs(text, stdout);
  std::fflush(stdout);
  if (stream == STM32_CONSOLE_ERROR) static_cast<Stm32ClientRelay*>(context)->keep_error_text(text);
}

void Stm32ClientRelay::on_progress(void* context, const Stm32Progress* progress) {
  static_cast<Stm32ClientRelay*>(context)->relay(*progress);
}

bool Stm32ClientRelay::on_cancel(void* context) {
  const auto* self = static_cast<Stm32ClientRelay*>(context);
  return self->m_cancel.requested() || self->m_report_error;
}

void Stm32ClientRelay::keep_error_text(const char* text) {
  try {
    for (const char* at = text; *at;) {
      const char* end = std::strchr(at, '\n');
      if (!end) {
        m_error_line += at;
        break;
      }
      m_error_line.append(at, end);
      if (!m_error_line.empty()) m_error_lines.push_back(std::move(m_error_line));
      m_error_line.clear();
      if (m_error_lines.size() > kept_error_lines) m_error_lines.pop_front();
      at = end + 1;
    }
  } catch (...) {
    // Out of memory while keeping a line: the text goes without it.
  }
}

std::string Stm32ClientRelay::error_detail() const {
  std::string detail;
  for (const std::string& line : m_error_lines) detail += (detail.empty() ? "" : "\n") + line;
  if (!m_error_line.empty()) detail += (detail.empty() ? "" : "\n") + m_error_line;
  return detail.empty() ? silent_failure : detail;
}

void Stm32ClientRelay::relay(const Stm32Progress& progress) {
  if (m_report_error) return;
  m_phase = phase_of(progress.phase);
  const State state = state_of(progress.phase);
  m_done = state == m_state ? std::max(m_done, progress.done) : progress.done;
  m_state = state;
  m_total = progress.total;
  int per_mille = m_per_mille;
  switch (progress.phase) {
    case STM32_PHASE_CONNECTING: break;
    case STM32_PHASE_ERASING: per_mille = share(progress.done, progress.total, erase_share); break;
    case STM32_PHASE_WRITING:
    case STM32_PHASE_VERIFYING:
      // Each block counts half when written and half when verified.
      (progress.phase == STM32_PHASE_WRITING ? m_written : m_verified) = progress.done;
      per_mille = erase_share + share(std::uint64_t{m_written} + m_verified, 2 * std::uint64_t{progress.total},
                                      complete - erase_share);
      break;
    case STM32_PHASE_READING: per_mille = share(progress.done, progress.total, complete); break;
    case STM32_PHASE_RESETTING: per_mille = complete; break;
  }
  m_per_mille = std::max(m_per_mille, per_mille);
  try {
    m_report(m_state, m_per_mille, static_cast<int>(m_done), static_cast<int>(m_total), progress.cancellable);
  } catch (...) {
    // The client is C code that must not be unwound: the run stops at its next cancel point and
    // the exception leaves flash from there.
    m_report_error = std::current_exception();
  }
}

bool Stm32ClientRelay::finish(int client_result) {
  if (m_report_error) std::rethrow_exception(m_report_error);
  switch (client_result) {
    case STM32_CLIENT_OK:
      m_report(State::Done, complete, static_cast<int>(m_total), static_cast<int>(m_total), false);
      return true;
    case STM32_CLIENT_CANCELLED:
      m_report(State::Cancelled, complete, static_cast<int>(m_done), static_cast<int>(m_total), false);
      return false;
    default: throw IFlasher::Error(m_phase, error_detail());
  }
}
