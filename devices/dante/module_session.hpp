#pragma once
// A logged-in shell on a Dante module: the telnet login, the module's platform, node name and web
// version, and the command/answer exchange that the update follows. Used by the connection check
// (log in, leave) and by the module's flasher.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "devices/dante/telnet_client.hpp"

namespace dante_text {
inline constexpr std::string_view login_prompt = "login: ";
inline constexpr std::string_view password_prompt = "Password: ";
inline constexpr std::string_view login_incorrect = "Login incorrect";
inline constexpr std::string_view shell_prompt = "# ";
inline constexpr std::string_view line_end = "\r\n";
inline constexpr std::string_view invalid_password = "Invalid password";
}  // namespace dante_text

// How long one wait on the module's output may last, and who may end it early.
struct WaitBounds {
  // The wait ends here at the latest, however the output arrives (TimeoutError); none: the
  // session's time-out from the start of the wait.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Asked while the wait lasts, besides the session's stop; false ends the wait
  // (simple_telnet_client::Cancelled).
  KeepGoing keep_going;
};

class DanteModuleSession {
 public:
  // Platforms, by what "uname -a" prints.
  enum Platform { Brooklyn2 = 0, Armv7 = 1, Skye = 2 };

  // Connects, logs in and identifies the module; throws on any failure ("Invalid password" for
  // rejected credentials, the telnet client's errors otherwise). The connect and every wait for
  // the module's output last at most timeout_ms (the waits in whole seconds). A stop request ends
  // the connect, the login or any later wait at once with simple_telnet_client::Cancelled.
  DanteModuleSession(const std::string& hostname, int port, const std::string& username, const std::string& password,
                     unsigned long timeout_ms, std::stop_token stop = {});
  ~DanteModuleSession();
  DanteModuleSession(const DanteModuleSession&) = delete;
  DanteModuleSession& operator=(const DanteModuleSession&) = delete;

  int platform() const { return m_platform; }
  const std::string& node_name() const { return m_node_name; }
  const std::string& web_version() const { return m_web_version; }
  // This computer's IPv4 address on the route to the module ("" when there is none).
  const std::string& local_address() const { return m_local_address; }

  // Sends a command line (the caller adds the line end) and remembers it, so that the next wait
  // drops its echo.
  void send_command(std::string_view text);
  // Sends text that is no command to wait on (the final "exit").
  void send_raw(std::string_view text);
  // Waits until one of the texts appears in the module's output; its index in the list. Output
  // the module printed after the previous match is kept when no command was sent in between.
  // The wait ends by its deadline (the session's time-out unless bounds give one) whether the
  // module is silent or keeps printing other text: simple_telnet_client::TimeoutError; a stop
  // request or bounds.keep_going saying no ends it with simple_telnet_client::Cancelled.
  std::size_t wait_for(const std::vector<std::string>& texts, const WaitBounds& bounds = {});
  // The output of the last wait as trimmed lines, without the echo of the last command.
  std::vector<std::string> output_lines() const;
  // Everything received since the last command (its last 4 KiB), as trimmed lines without the
  // command's echo.
  std::vector<std::string> command_output_lines() const;

 private:
  std::stop_token m_stop;
  std::chrono::seconds m_wait_limit;
  std::unique_ptr<simple_telnet_client> m_telnet;
  int m_platform = 0;
  std::string m_local_address;
  std::string m_node_name;
  std::string m_web_version;
  std::string m_last_command;
  std::string m_last_output;
  std::string m_leftover;
  std::string m_command_output;
  bool m_command_since_wait = false;
};

// The dotted IPv4 address of this computer on the route to host:port; "" (with a report on
// standard error) when there is none.
std::string local_address_towards(const std::string& host, int port);
