/*
 * Starts a telnet daemon with a folder of its own and waits until the kernel lists its port as
 * listening. The constructor writes the login wrapper first, then tries up to five ports, since a
 * port found free can be taken before the daemon binds it. A daemon that does not come up leaves a
 * reason for the test to read.
 */
#include "tests/support/telnetd.hpp"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>

namespace test_support {

namespace {
std::string shell_quoted(const std::string& word) {
  std::string quoted = "'";
  // A quote cannot stand inside single quotes, so it closes them, adds an escaped one and reopens
  // them: it's becomes 'it'\''s'.
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}
}  // namespace

std::vector<std::string> TelnetdPeer::module_shell(std::vector<std::string> options) {
  options.insert(options.begin(), {"/usr/bin/python3", std::string(KORVEX_TEST_SUPPORT_DIR) + "/module_shell.py"});
  return options;
}

TelnetdPeer::TelnetdPeer(const std::vector<std::string>& login_argv) {
  static int counter = 0;
  m_dir = std::filesystem::temp_directory_path() / fmt::format("korvex-telnetd-{}-{}", getpid(), ++counter);
  std::filesystem::create_directories(m_dir);
  if (!std::filesystem::exists("/bin/busybox")) {
    m_reason = "busybox (busybox-static) is not installed";
    return;
  }
  const auto wrapper = m_dir / "login";
  {
    std::ofstream script(wrapper);
    script << "#!/bin/sh\nexec";
    for (const auto& word : login_argv) script << ' ' << shell_quoted(word);
    script << "\n";
  }
  // The inner block has closed the script by now; the daemon can run it only with the execute bit.
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  for (int attempt = 0; attempt < 5 && !m_ready; ++attempt) {
    m_port = free_tcp_port();
    m_daemon = std::make_unique<ChildProcess>(std::vector<std::string>{
        "/bin/busybox", "telnetd", "-F", "-b", fmt::format("127.0.0.1:{}", m_port), "-l", wrapper.string()});
    // 200 waits of 10 ms give each attempt about 2 s.
    for (int i = 0; i < 200 && !m_ready; ++i) {
      if (m_daemon->wait_exit(std::chrono::milliseconds(10))) break;  // port taken meanwhile
      m_ready = tcp_port_listening(m_port);
    }
  }
  if (!m_ready) m_reason = "busybox telnetd did not start: " + m_daemon->stderr_text();
}

TelnetdPeer::~TelnetdPeer() {
  m_daemon.reset();
  std::error_code ignored;
  std::filesystem::remove_all(m_dir, ignored);
}

}  // namespace test_support
