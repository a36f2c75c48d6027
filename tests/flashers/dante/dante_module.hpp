#pragma once
// A simulated Dante module for tests: the module-shell simulator behind busybox telnetd, with the
// log of what it read and the image its netflash tools received.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/flashers/dante/tftp_rig.hpp"
#include "tests/support/telnetd.hpp"

namespace dante_test {

// One module: the simulator behind busybox telnetd, with its input log and received image.
class Module {
 public:
  explicit Module(std::vector<std::string> options) {
    options.insert(options.end(), {"--received", received().string(), "--log", log().string()});
    m_telnetd = std::make_unique<test_support::TelnetdPeer>(test_support::TelnetdPeer::module_shell(options));
  }
  bool ready() const { return m_telnetd->ready(); }
  const std::string& reason() const { return m_telnetd->reason(); }
  int port() const { return m_telnetd->port(); }
  // The module's "dante-telnet-flash" connection (user "root", password "secret").
  nlohmann::json connection(int tftp_port, const std::string& timeout_ms = "3000") const {
    return {{"id", "dante-telnet-flash"},
            {"params",
             {{"hostname", "127.0.0.1"},
              {"port", port()},
              {"username", "root"},
              {"password", "secret"},
              {"tftp_port", tftp_port},
              {"timeout", timeout_ms}}}};
  }
  std::filesystem::path received() const { return m_dir.path() / "received.dnt"; }
  std::filesystem::path log() const { return m_dir.path() / "input.log"; }
  std::string input() const { return tftp_test::file_bytes(log()); }
  // Waits until the module has read a line containing the text.
  bool read_line_with(const std::string& text) const {
    for (int i = 0; i < 300; ++i) {
      if (input().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  tftp_test::TempDir m_dir;
  std::unique_ptr<test_support::TelnetdPeer> m_telnetd;
};

}  // namespace dante_test

#define SKIP_WITHOUT(module) \
  if (!(module).ready()) GTEST_SKIP() << (module).reason()
