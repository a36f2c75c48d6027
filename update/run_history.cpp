/*
 * Records a run in the history: a row is begun when a file starts and closed with its outcome when
 * it ends. Finished files are also remembered, both as rows and as written components. The
 * components are what a read-back checks, and its result is then applied to the remembered rows,
 * so attach comes before the run and apply after the read-back.
 */
#include "update/run_history.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "config/download.hpp"
#include "config/url.hpp"

namespace {

using nlohmann::json;

// A non-object, a missing member and a null all give "", so gaps in the data become empty columns
// instead of exceptions.
std::string text_of(const json& object, const char* name) {
  if (!object.is_object()) return {};
  const auto found = object.find(name);
  return found == object.end() || found->is_null() ? std::string() : json_utils::to<std::string>(*found);
}

std::string installed_version(const json& device, const std::string& component) {
  if (!device.is_object()) return {};
  const auto part = device.find(component);
  return part == device.end() ? std::string() : text_of(*part, "fw");
}

}  // namespace

HistoryEntry history_entry_of(const json& device, const PlannedFile& file) {
  HistoryEntry entry;
  entry.program = history_program::updater;
  entry.model = text_of(device, "model");
  // value() throws on anything but an object, hence the test first; a null here makes both lookups
  // below give "".
  const json params = file.connection.is_object() ? file.connection.value("params", json::object()) : json();
  entry.device = text_of(params, "location");
  if (entry.device.empty()) entry.device = text_of(params, "hostname");
  entry.component = file.component;
  entry.version_before = installed_version(device, file.component);
  entry.version_chosen = text_of(file.entry, "version");
  entry.file = url_file_name(text_of(file.entry, "file"));
  entry.md5 = text_of(file.entry, "md5");
  try {
    // Computed from the file on disk, whereas the MD5 above is copied from the entry. On failure
    // the column stays empty.
    entry.sha256 = sha256_of_file(file.local_path);
  } catch (const std::exception&) {
    // the run's own check reports a file that cannot be read
  }
  return entry;
}

// Both arguments are kept as references and must outlive this object.
RunHistory::RunHistory(HistoryRecorder& recorder, const json& device) : m_recorder(recorder), m_device(device) {}

void RunHistory::attach(UpdateRunHooks& hooks) {
  // The hooks capture this object, so it must stay alive and in place while they can be called.
  // m_current links a file's start to its end, which holds only while files run one after another.
  hooks.file_started = [this](const PlannedFile& file) {
    m_current = m_recorder.begin(history_entry_of(m_device, file));
  };
  hooks.file_ended = [this](const PlannedFile& file, const FileEnd& end) {
    switch (end.result) {
      case FileEnd::Result::finished: {
        m_recorder.end(m_current, history_outcome::success);
        m_rows.push_back({file.component, m_current});
        const bool known = std::any_of(m_written.begin(), m_written.end(),
                                       [&](const WrittenComponent& w) { return w.component == file.component; });
        const WrittenComponent written{file.component, installed_version(m_device, file.component),
                                       text_of(file.entry, "version"), text_of(file.connection, "id"),
                                       file.flasher.method};
        // Two finished files of "fpga" give two rows but one written component, the first one's;
        // apply later changes both rows.
        if (!known) m_written.push_back(written);
        break;
      }
      // Cancelled and failed files are not added to m_rows, so the read-back cannot overwrite
      // their outcome.
      case FileEnd::Result::cancelled:
        m_recorder.end(m_current, history_outcome::cancelled);
        break;
      case FileEnd::Result::failed:
        m_recorder.end(m_current, history_outcome::failed, end.error);
        break;
    }
  };
}

void RunHistory::apply(const ReadBack& readback, const ReadBackTiming& timing) {
  for (const ComponentCheck& check : readback.components) {
    std::string reason;
    if (check.status == ComponentCheck::Status::differs) {
      reason = fmt::format(fmt::runtime(readback_text::reports_other), check.now);
    } else if (check.status == ComponentCheck::Status::no_answer) {
      // The cast drops fractions: 60000 ms reads as 60, 1500 ms as 1.
      reason = fmt::format(fmt::runtime(readback_text::no_answer),
                           std::chrono::duration_cast<std::chrono::seconds>(timing.wait).count());
    } else if (check.status == ComponentCheck::Status::no_longer_reported) {
      reason = readback_text::reports_none;
    } else {
      // Confirmed and not reported components keep the success their rows were closed with.
      continue;
    }
    for (const Row& row : m_rows) {
      if (row.component == check.written.component) m_recorder.change_outcome(row.row, history_outcome::not_confirmed, reason);
    }
  }
}
