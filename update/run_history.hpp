#pragma once
// A wizard run as the update history and the read-back see it: a history row per planned file,
// begun and ended through the run's hooks, the components written, and the outcome of rows the
// read-back did not confirm.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "history/history_recorder.hpp"
#include "update/readback.hpp"
#include "update/update_run.hpp"

// The history row of a planned file: the device's model, its key (the connection's "location") or
// host name, the installed and the chosen version, the file's name, MD5 and SHA-256.
HistoryEntry history_entry_of(const nlohmann::json& device, const PlannedFile& file);

class RunHistory {
 public:
  // Rows go to the recorder; the device is the record the run writes (read when a file starts).
  RunHistory(HistoryRecorder& recorder, const nlohmann::json& device);

  // Sets the run's file_started and file_ended hooks.
  void attach(UpdateRunHooks& hooks);

  // The components whose files finished, in run order (one entry per component).
  const std::vector<WrittenComponent>& written() const { return m_written; }

  // Marks the rows of components the read-back did not confirm "not confirmed by read-back".
  void apply(const ReadBack& readback, const ReadBackTiming& timing);

 private:
  struct Row {
    std::string component;
    HistoryRow row;
  };
  HistoryRecorder& m_recorder;
  const nlohmann::json& m_device;
  std::vector<Row> m_rows;  // rows of finished files
  std::vector<WrittenComponent> m_written;
  HistoryRow m_current;
};
