#include "tests/support/xvfb.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "tests/support/child_process.hpp"

namespace test_support {
namespace {

using namespace std::chrono_literals;

std::string trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

Xvfb::Xvfb() {
  // A program started in a network namespace of its own reaches the server only through the socket
  // file: the abstract socket belongs to the namespace the server runs in. A server whose file is
  // missing is of no use to such a test, so it is replaced (three tries).
  std::string failure;
  for (int attempt = 0; attempt < 3; ++attempt) {
    failure = start();
    if (failure.empty()) return;
    stop();
  }
  throw std::runtime_error(failure);
}

std::string Xvfb::start() {
  // -displayfd: the server takes the first free display and writes its number to standard output
  // once it accepts clients. The shell around it ends the server once the test process is gone,
  // even after a crash.
  const std::string script = fmt::format(
      "Xvfb -displayfd 1 -screen 0 1024x768x24 -nolisten tcp & server=$!; "
      "while kill -0 {} 2>/dev/null && kill -0 $server 2>/dev/null; do sleep 1; done; kill $server 2>/dev/null",
      getpid());
  m_server = std::make_unique<ChildProcess>(std::vector<std::string>{"sh", "-c", script});
  const auto line = m_server->wait_for_line("", 15s);
  if (!line || trim(*line).empty()) return "Xvfb did not start: " + m_server->stderr_text();
  m_display = ":" + trim(*line);
  const std::string number = trim(*line);
  m_lock_file = "/tmp/.X" + number + "-lock";
  std::ifstream lock(m_lock_file);
  lock >> m_server_pid;
  std::error_code error;
  if (!std::filesystem::is_socket("/tmp/.X11-unix/X" + number, error)) {
    return fmt::format("Xvfb on {} has no socket file /tmp/.X11-unix/X{}", m_display, number);
  }
  return {};
}

// Ends the server and waits (up to 5 s) until it has let go of its display: its lock file goes
// last, after its sockets. The next test's server may take the same number, and a server still
// shutting down would remove the new one's socket file.
void Xvfb::stop() {
  m_server.reset();
  if (m_lock_file.empty() || m_server_pid <= 0) return;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream lock(m_lock_file);
    int holder = 0;
    if (!lock || !(lock >> holder) || holder != m_server_pid) break;
    std::this_thread::sleep_for(20ms);
  }
  m_lock_file.clear();
  m_server_pid = 0;
}

Xvfb::~Xvfb() { stop(); }

std::map<std::string, std::string> Xvfb::env() const { return {{"DISPLAY", m_display}}; }

std::optional<std::string> Xvfb::run(const std::vector<std::string>& argv, std::chrono::milliseconds limit) const {
  ChildProcess client(argv, ChildProcess::Options{env(), {}, {}});
  const auto status = client.wait_exit(limit);
  if (!status || *status != 0) return std::nullopt;
  return client.stdout_text();
}

std::vector<std::string> Xvfb::wait_for_windows(int pid, const std::string& title_pattern,
                                                std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<std::string> argv{"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)};
  // --all: the process and the title must both match (xdotool takes any one by default).
  if (!title_pattern.empty()) argv.insert(argv.end(), {"--all", "--name", title_pattern});
  for (;;) {
    std::vector<std::string> windows;
    if (const auto found = run(argv)) {
      std::istringstream lines(*found);
      for (std::string line; std::getline(lines, line);) {
        if (!trim(line).empty()) windows.push_back(trim(line));
      }
    }
    if (!windows.empty() || std::chrono::steady_clock::now() >= deadline) return windows;
    std::this_thread::sleep_for(100ms);
  }
}

std::string Xvfb::window_title(const std::string& window) const {
  return trim(run({"xdotool", "getwindowname", window}).value_or(""));
}

void Xvfb::screenshot(const std::filesystem::path& png, const std::string& window) const {
  std::filesystem::create_directories(png.parent_path());
  const std::string source = window.empty() ? "-root" : "-id " + window;
  const std::string command =
      fmt::format("xwd -display {} {} -silent | convert xwd:- png:'{}'", m_display, source, png.string());
  if (run({"sh", "-c", command}, 30s) == std::nullopt) {
    throw std::runtime_error("screenshot failed: " + png.string());
  }
}

}  // namespace test_support
