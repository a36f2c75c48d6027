#include "app/log_box.hpp"

#include <fmt/format.h>
#include <wx/msgdlg.h>
#include <wx/utils.h>

#include "app/wx_text.hpp"

namespace {
std::filesystem::path& log_file() {
  static std::filesystem::path file;
  return file;
}
}  // namespace

void set_run_log_file(const std::filesystem::path& file) { log_file() = file; }

const std::filesystem::path& run_log_file() { return log_file(); }

std::string log_file_line() {
  if (log_file().empty()) return {};
  return fmt::format(fmt::runtime(log_box_text::log_named), log_file().string());
}

void open_run_log() {
  if (!log_file().empty()) wxLaunchDefaultApplication(to_wx(log_file().string()));
}

void show_error_box(const std::string& text, const wxString& caption, long icon, wxWindow* parent) {
  if (log_file().empty()) {
    wxMessageBox(to_wx(text), caption, wxOK | icon, parent);
    return;
  }
  wxMessageDialog box(parent, to_wx(text + "\n\n" + log_file_line()), caption, wxOK | wxHELP | icon);
  box.SetHelpLabel(log_box_text::open_log);
  if (box.ShowModal() == wxID_HELP) open_run_log();
}
