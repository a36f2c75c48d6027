#include "tests/support/xvfb.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "tests/support/child_process.hpp"

namespace test_support {
namespace {

using namespace std::chrono_literals;

bool accepts_connections(const std::string& socket_file) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_file.size() >= sizeof address.sun_path) return false;
  std::copy(socket_file.begin(), socket_file.end(), address.sun_path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

std::string trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

// Every test process runs in a network namespace of its own, and an X server's abstract socket
// belongs to its namespace: two servers in two namespaces see nothing of each other there, and a
// server started with -displayfd takes no lock, so both would pick display 0 and the second would
// replace the first one's socket file (through which programs in yet another namespace connect),
// or a server shutting down would remove its successor's. So the display number is named, and the
// server's lock file (/tmp/.XN-lock, on the file system all namespaces share) settles who has it:
// a server that finds the number taken refuses, and the next number is tried. Numbers start from a
// point spread by the process id, so parallel test processes rarely meet.
Xvfb::Xvfb() {
  const int first = 100 + static_cast<int>(getpid() % 800);
  std::string failure;
  for (int number = first; number < first + 40; ++number) {
    failure = start(number);
    if (failure.empty()) return;
    stop();
  }
  throw std::runtime_error("Xvfb did not start: " + failure);
}

std::string Xvfb::start(int number) {
  // -noreset: by default the server resets whenever its last client leaves (every xdotool call
  // that polls for a window), and a program connecting during the reset fails to open the display.
  // The shell prints the server's process id and ends the server once the test process is gone,
  // even after a crash.
  const std::string script = fmt::format(
      "Xvfb :{} -screen 0 1024x600x24 -nolisten tcp -noreset & server=$!; echo $server; "
      "while kill -0 {} 2>/dev/null && kill -0 $server 2>/dev/null; do sleep 1; done; kill $server 2>/dev/null",
      number, getpid());
  m_server = std::make_unique<ChildProcess>(std::vector<std::string>{"sh", "-c", script});
  const auto line = m_server->wait_for_line("", 5s);
  if (!line || trim(*line).empty()) return "the shell around it gave no process id";
  m_server_pid = std::stoi(trim(*line));
  m_display = fmt::format(":{}", number);
  m_lock_file = fmt::format("/tmp/.X{}-lock", number);
  const std::string socket_file = fmt::format("/tmp/.X11-unix/X{}", number);
  // Ready once the lock is ours and the socket file takes connections.
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (lock_holder() == m_server_pid && accepts_connections(socket_file)) return {};
    if (m_server->wait_exit(0ms) || m_server->stderr_text().find("Fatal server error") != std::string::npos) {
      return fmt::format("display {}: {}", m_display, m_server->stderr_text());
    }
    std::this_thread::sleep_for(20ms);
  }
  return fmt::format("display {} was not ready within 15 s: {}", m_display, m_server->stderr_text());
}

int Xvfb::lock_holder() const {
  std::ifstream lock(m_lock_file);
  int holder = 0;
  return lock >> holder ? holder : 0;
}

// Ends the server and waits (up to 5 s) until it has let go of its display: its lock file goes
// last, after its sockets.
void Xvfb::stop() {
  m_server.reset();
  if (m_server_pid > 0) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (lock_holder() == m_server_pid && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
  }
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

bool Xvfb::page_area_is_flat(const std::filesystem::path& png) {
  // The button row and the line above it take the bottom 60 pixels of a wizard.
  const std::string command =
      fmt::format("convert '{}' -shave 10%x10% -gravity south -chop 0x60 -format %k info:", png.string());
  std::string colours;
  if (run_command({"sh", "-c", command}, 30s, &colours) != 0) {
    throw std::runtime_error("cannot count the colours of " + png.string());
  }
  return std::stoi(colours) <= 1;
}

}  // namespace test_support
