#pragma once
// A real telnet server for tests: busybox telnetd (busybox-static) listening on 127.0.0.1 at a free
// port, running the given login program (with its arguments, through a wrapper script) for every
// connection, usually module_shell.py. Stopped and its folder removed by the destructor.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.hpp"
#include "tests/support/ports.hpp"

namespace test_support {

class TelnetdPeer {
 public:
  explicit TelnetdPeer(const std::vector<std::string>& login_argv);
  ~TelnetdPeer();
  TelnetdPeer(const TelnetdPeer&) = delete;
  TelnetdPeer& operator=(const TelnetdPeer&) = delete;

  // False when busybox is missing or the server did not come up; reason() says why.
  bool ready() const { return m_ready; }
  const std::string& reason() const { return m_reason; }
  int port() const { return m_port; }

  // The module-shell simulator of the tests and its interpreter, to start login_argv with.
  static std::vector<std::string> module_shell(std::vector<std::string> options);

 private:
  std::filesystem::path m_dir;
  int m_port = 0;
  bool m_ready = false;
  std::string m_reason;
  std::unique_ptr<ChildProcess> m_daemon;
};

}  // namespace test_support
