#include "app/log_box.hpp"

#include <iostream>

#include <fmt/format.h>
#include <wx/msgdlg.h>
#include <wx/app.h>
#include <wx/richmsgdlg.h>
#include <wx/textwrapper.h>
#include <wx/utils.h>

#include "app/background_work.hpp"
#include "app/wx_text.hpp"

namespace {

// The width at which the text of a box with details is wrapped: the generic dialog that has the
// expander does not wrap by itself, unlike the toolkit's own message box.
constexpr int details_box_text_width = 560;

// The text broken into lines no wider than the width in the window's font.
class LineCollector : public wxTextWrapper {
 public:
  wxString text;

 protected:
  void OnOutputLine(const wxString& line) override { text += line; }
  void OnNewLine() override { text += '\n'; }
};

wxString wrapped(wxWindow* window, const wxString& text, int width) {
  if (window == nullptr) return text;
  LineCollector lines;
  lines.Wrap(window, text, window->FromDIP(width));
  return lines.text;
}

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

void show_error_box(const std::string& text, const wxString& caption, long icon, wxWindow* parent,
                    const std::string& details) {
  // The wizard's focused control (Next, Cancel) gets the keyboard back, so that Escape and Return
  // reach the wizard again.
  const FocusKeeper focus;
  const bool with_log = !log_file().empty();
  const std::string message = with_log ? text + "\n\n" + log_file_line() : text;
  const long buttons = wxOK | (with_log ? wxHELP : 0) | icon;
  const auto show = [with_log](auto& box) {
    if (with_log) box.SetHelpLabel(log_box_text::open_log);
    if (box.ShowModal() == wxID_HELP) open_run_log();
  };
  if (details.empty()) {
    wxMessageDialog box(parent, to_wx(message), caption, buttons);
    show(box);
    return;
  }
  wxWindow* font_source = parent != nullptr ? parent : wxTheApp->GetTopWindow();
  wxRichMessageDialog box(parent, wrapped(font_source, to_wx(message), details_box_text_width), caption, buttons);
  box.ShowDetailedText(to_wx(details));
  show(box);
}

void report_error(const std::string& text, const std::string& details, const wxString& caption, wxWindow* parent) {
  std::cerr << text << std::endl;
  if (!details.empty()) std::cerr << details << std::endl;
  show_error_box(text, caption, wxICON_ERROR, parent, details);
}
