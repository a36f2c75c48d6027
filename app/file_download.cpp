// Download and verification of the files ticked on the versions page.
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <wx/dataview.h>
#include <wx/progdlg.h>
#include <wx/stdpaths.h>
#include <wx/utils.h>
#include <wx/wizard.h>

#include "app/app.hpp"
#include "app/wx_text.hpp"
#include "config/download.hpp"
#include "config/json_utils.hpp"
#include "config/url.hpp"

namespace {

using nlohmann::json;

constexpr const char* local_scheme = "file://";
constexpr const char* md5_error_text = "md5 verification error";
constexpr const char* md5_after_download_text = "md5 verification error after download";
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

  // The transfer's progress callback for the file of the URL.
  TransferProgress for_file(const std::string& url) {
    const std::string name = url_file_name(url);
    if (!m_dialog) {
      m_dialog = std::make_unique<wxProgressDialog>(
          progress_title, to_wx(fmt::format(progress_unknown_format, name, 0)), progress_range, m_parent,
          wxPD_APP_MODAL | wxPD_CAN_ABORT | wxPD_ELAPSED_TIME | wxPD_AUTO_HIDE | wxPD_SMOOTH);
    }
    m_last = {};
    return [this, name](std::uint64_t received, std::uint64_t total) { return update(name, received, total); };
  }

 private:
  bool update(const std::string& name, std::uint64_t received, std::uint64_t total) {
    const auto now = std::chrono::steady_clock::now();
    if (now - m_last < progress_interval) return !m_dialog->WasCancelled();
    m_last = now;
    if (total == 0) {
      return m_dialog->Pulse(to_wx(fmt::format(progress_unknown_format, name, received)));
    }
    const auto value = static_cast<int>(received >= total ? progress_range : received * progress_range / total);
    return m_dialog->Update(value, to_wx(fmt::format(progress_known_format, name, received, total)));
  }

  wxWindow* m_parent;
  std::unique_ptr<wxProgressDialog> m_dialog;
  std::chrono::steady_clock::time_point m_last{};
};

bool row_ticked(wxDataViewListCtrl* list, int row) {
  return list != nullptr && row < list->GetItemCount() && list->GetToggleValue(static_cast<unsigned>(row), 0);
}

}  // namespace

std::uint64_t App::download_selected_files() {
  wxBusyCursor busy;
  DownloadProgress progress(m_wizard);
  const std::filesystem::path cache_dir = wxStandardPaths::Get().GetTempDir().utf8_string();
  json& components = m_device["install"]["components"];
  std::uint64_t count = 0;
  int row = 0;
  if (!components.is_object()) return count;
  for (auto& [name, files] : components.items()) {
    if (!files.is_array()) continue;
    for (json& entry : files) {
      const bool update = row_ticked(m_details_list, row++);
      entry["update"] = update;
      if (!update) continue;
      const std::string url = entry["file"].get<std::string>();
      const std::string md5 = json_utils::to<std::string>(entry["md5"]);
      std::filesystem::path local;
      if (url.rfind(local_scheme, 0) == 0) {
        local = url_path(url);
        if (md5_of_file(local) != md5) throw std::runtime_error(md5_error_text);
      } else {
        local = cache_path(cache_dir, url);
        std::error_code error;
        if (!std::filesystem::is_regular_file(local, error) || md5_of_file(local) != md5) {
          download_file(url, local, progress.for_file(url));
          if (md5_of_file(local) != md5) throw std::runtime_error(md5_after_download_text);
        }
      }
      entry["local_path"] = local.string();
      ++count;
    }
  }
  return count;
}
