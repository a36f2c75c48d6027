// The download step when the versions page is left: the ticked rows go to the firmware fetch while
// a progress dialog with Cancel follows each file that has to be downloaded.
#include <chrono>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <wx/progdlg.h>
#include <wx/stdpaths.h>
#include <wx/utils.h>
#include <wx/wizard.h>

#include "app/app.hpp"
#include "app/versions_page.hpp"
#include "app/wx_text.hpp"
#include "config/url.hpp"
#include "update/firmware_fetch.hpp"

namespace {

constexpr const char* progress_title = "Downloading firmware";
constexpr const char* progress_known_format = "Downloading {}\n{} of {} bytes";
constexpr const char* progress_unknown_format = "Downloading {}\n{} bytes";
constexpr int progress_range = 1000;
// The dialog is redrawn at most this often while bytes arrive.
constexpr auto progress_interval = std::chrono::milliseconds(50);

// The progress dialog of the downloads, made when the first file has to be fetched; Cancel in it
// cancels the transfer under way.
class DownloadProgress {
 public:
  explicit DownloadProgress(wxWindow* parent) : m_parent(parent) {}

  // The fetch's progress: (url, 0, 0) starts a file.
  bool update(const std::string& url, std::uint64_t received, std::uint64_t total) {
    const std::string name = url_file_name(url);
    if (url != m_url) {
      m_url = url;
      m_last = {};
    }
    if (!m_dialog) {
      m_dialog = std::make_unique<wxProgressDialog>(
          progress_title, to_wx(fmt::format(progress_unknown_format, name, 0)), progress_range, m_parent,
          wxPD_APP_MODAL | wxPD_CAN_ABORT | wxPD_ELAPSED_TIME | wxPD_AUTO_HIDE | wxPD_SMOOTH);
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - m_last < progress_interval) return !m_dialog->WasCancelled();
    m_last = now;
    if (total == 0) {
      return m_dialog->Pulse(to_wx(fmt::format(progress_unknown_format, name, received)));
    }
    const auto value = static_cast<int>(received >= total ? progress_range : received * progress_range / total);
    return m_dialog->Update(value, to_wx(fmt::format(progress_known_format, name, received, total)));
  }

 private:
  wxWindow* m_parent;
  std::unique_ptr<wxProgressDialog> m_dialog;
  std::string m_url;
  std::chrono::steady_clock::time_point m_last{};
};

}  // namespace

std::uint64_t App::download_selected_files() {
  wxBusyCursor busy;
  DownloadProgress progress(m_wizard);
  const VersionsPage* page = versions_page();
  const std::vector<bool> ticked = page != nullptr ? page->ticked_rows() : std::vector<bool>();
  return fetch_selected_files(m_session.device(), ticked, wxStandardPaths::Get().GetTempDir().utf8_string(),
                              [&progress](const std::string& url, std::uint64_t received, std::uint64_t total) {
                                return progress.update(url, received, total);
                              });
}
