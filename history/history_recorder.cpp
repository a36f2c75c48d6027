/*
 * Writes go through store(), which opens the database on first use and returns null after a
 * failure. Exceptions from the store end in warn(), which prints once and turns the later calls
 * into no-ops. A row that begin could not add has no id, so end and change_outcome return at once
 * for it.
 */
#include "history/history_recorder.hpp"

#include <iostream>
#include <utility>

#include <fmt/format.h>

HistoryRecorder::HistoryRecorder(std::optional<std::filesystem::path> file) : m_file(std::move(file)) {}

HistoryRecorder::~HistoryRecorder() = default;

void HistoryRecorder::warn(const std::string& reason) {
  if (m_failed) return;
  m_failed = true;
  // Closes the database; a pointer taken from store() before this must not be used afterwards.
  m_store.reset();
  std::cerr << fmt::format(fmt::runtime(history_text::not_written), reason) << std::endl;
}

HistoryStore* HistoryRecorder::store() {
  if (m_failed) return nullptr;
  if (m_store) return m_store.get();
  if (!m_file) {
    warn(history_text::no_file);
    return nullptr;
  }
  try {
    m_store = std::make_unique<HistoryStore>(*m_file);
  } catch (const std::exception& error) {
    warn(error.what());
  }
  return m_store.get();
}

HistoryRow HistoryRecorder::begin(HistoryEntry entry) {
  HistoryRow row{std::nullopt, std::chrono::steady_clock::now()};
  if (entry.time.empty()) entry.time = history_time_now();
  // Replaces whatever outcome the caller set, so a run that dies before end() still leaves a
  // truthful row.
  entry.outcome = history_outcome::not_finished;
  if (HistoryStore* history = store()) {
    try {
      row.id = history->add(entry);
    } catch (const std::exception& error) {
      warn(error.what());
    }
  }
  return row;
}

void HistoryRecorder::end(const HistoryRow& row, const std::string& outcome, const std::string& error) {
  if (!row.id) return;
  // The steady clock keeps the duration right when the wall clock is changed during the run.
  const auto duration =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - row.started);
  if (HistoryStore* history = store()) {
    try {
      history->complete(*row.id, outcome, error, duration.count());
    } catch (const std::exception& e) {
      warn(e.what());
    }
  }
}

void HistoryRecorder::change_outcome(const HistoryRow& row, const std::string& outcome, const std::string& error) {
  if (!row.id) return;
  if (HistoryStore* history = store()) {
    try {
      history->set_outcome(*row.id, outcome, error);
    } catch (const std::exception& e) {
      warn(e.what());
    }
  }
}
