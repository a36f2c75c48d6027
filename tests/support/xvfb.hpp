#pragma once
// A private X server for tests that show windows: Xvfb on a free display, ended by the destructor,
// with a screen of 1024x600, the smallest the program must fit (a netbook's or a small panel's),
// which waits until the server has let go of the display. Programs started by the test reach it through env().
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

class ChildProcess;

class Xvfb {
 public:
  Xvfb();
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":N"
  const std::string& display() const { return m_display; }
  // The environment a program needs to open its windows here: {"DISPLAY": display()}.
  std::map<std::string, std::string> env() const;

  // Runs an X client (xdotool, xprop, ...) against this display; its standard output, or nullopt
  // when it failed or was still running after the limit.
  std::optional<std::string> run(const std::vector<std::string>& argv,
                                 std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // The visible top-level windows of a process whose title matches the regular expression
  // (any title when empty), waiting up to the limit for at least one.
  std::vector<std::string> wait_for_windows(int pid, const std::string& title_pattern,
                                            std::chrono::milliseconds limit) const;
  std::string window_title(const std::string& window) const;

  // Saves the screen, or one window when given, as a PNG file (directories are created).
  void screenshot(const std::filesystem::path& png, const std::string& window = {}) const;
  // True when the page area of a wizard's screenshot (the window less a tenth of its width and
  // height on each side and the button row at the bottom) is one flat colour: a page that drew
  // nothing.
  static bool page_area_is_flat(const std::filesystem::path& png);

 private:
  // An empty text when a server holds the display number and takes connections through its socket
  // file (the way in from any network namespace), else why not.
  std::string start(int number);
  void stop();
  int lock_holder() const;  // the process id in the display's lock file, 0 without one

  std::unique_ptr<ChildProcess> m_server;
  std::string m_display;
  std::string m_lock_file;
  int m_server_pid = 0;
};

}  // namespace test_support
