// The download step when the versions page is left: the ticked rows go to the firmware fetch while
// one progress dialog follows every file that has to be downloaded, with its name, its bytes and
// Cancel. The dialog is modal for its whole life, so nothing in the wizard acts while files arrive.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <wx/progdlg.h>
#include <wx/utils.h>
#include <wx/wizard.h>

#include "app/app.hpp"
#include "app/versions_page.hpp"
#include "app/wx_text.hpp"
#include "config/url.hpp"
#include "update/firmware_fetch.hpp"

namespace {

constexpr const char* progress_title = "Downloading firmware";
constexpr const char* progress_known_format = "File {} of {}: {}\n{} of {} bytes";
constexpr const char* progress_unknown_format = "File {} of {}: {}\n{} bytes";
constexpr int progress_range = 1000;
// The dialog's gauge stays below its maximum: a progress dialog that reaches it ends its modal
// phase (or waits for Close), and it is this step, not the dialog, that decides when it ends.
constexpr int progress_highest = progress_range - 1;
// The dialog is redrawn at most this often while bytes arrive.
constexpr auto progress_interval = std::chrono::milliseconds(50);

// The progress dialog of the downloads, made when the first file has to be fetched and kept until
// the step ends; Cancel in it cancels the transfer under way.
class DownloadProgress {
 public:
  explicit DownloadProgress(wxWindow* parent) : m_parent(parent) {}

  bool update(const FetchStep& step) {
    const bool starting = step.received == 0 && step.total == 0;
    if (!m_dialog) {
      m_dialog = std::make_unique<wxProgressDialog>(progress_title, message(step), progress_range, m_parent,
                                                    wxPD_APP_MODAL | wxPD_CAN_ABORT | wxPD_ELAPSED_TIME | wxPD_SMOOTH);
    }
    const auto now = std::chrono::steady_clock::now();
    if (!starting && now - m_last < progress_interval) return !m_dialog->WasCancelled();
    m_last = now;
    if (step.total == 0) return m_dialog->Pulse(message(step));
    return m_dialog->Update(gauge(step), message(step));
  }

 private:
  static wxString message(const FetchStep& step) {
    const std::string name = url_file_name(step.url);
    if (step.total == 0) return to_wx(fmt::format(progress_unknown_format, step.file, step.files, name, step.received));
    return to_wx(fmt::format(progress_known_format, step.file, step.files, name, step.received, step.total));
  }

  // Each file an equal share of the gauge.
  static int gauge(const FetchStep& step) {
    const std::uint64_t files = std::max<std::uint64_t>(step.files, 1);
    const std::uint64_t done = std::min(step.received, step.total) * progress_range / step.total;
    const std::uint64_t value = ((step.file - 1) * progress_range + done) / files;
    return static_cast<int>(std::min<std::uint64_t>(value, progress_highest));
  }

  wxWindow* m_parent;
  std::unique_ptr<wxProgressDialog> m_dialog;
  std::chrono::steady_clock::time_point m_last{};
};

}  // namespace

std::uint64_t App::download_selected_files() {
  wxBusyCursor busy;
  DownloadCache cache(default_cache_dir());
  std::vector<bool> ticked;
  if (const VersionsPage* page = versions_page()) {
    ticked = page->ticked_rows();
  } else {
    // Without a versions page the files are those it would have shown for the newest version,
    // every one ticked.
    ticked.assign(m_session.refresh_versions().rows.size(), true);
  }
  // The fetch walks its own copy of the record: nothing the window does while it runs can change
  // the list under it.
  nlohmann::json device = m_session.device();
  std::uint64_t count = 0;
  {
    DownloadProgress progress(m_wizard);
    count = fetch_selected_files(device, ticked, cache, [&progress](const FetchStep& step) { return progress.update(step); });
  }
  m_session.device() = std::move(device);
  return count;
}
