/*
 * Logs in to a module's shell over telnet and then drives it by sending commands and waiting for
 * known texts. The constructor runs the whole dialogue in a fixed order: login, node name,
 * platform, then the web version from a page whose path depends on the platform. send_command and
 * wait_for share the last command, the leftover and a flag; together these tell a wait whether it
 * answers a new command or continues the previous output. The line readers work on what the latest
 * successful wait and the latest command left behind.
 */
#include "devices/dante/module_session.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <regex>
#include <thread>
#include <utility>

#include "devices/dante/console_wait.hpp"

namespace {

constexpr std::size_t telnet_buffer_size = 2048;
constexpr std::size_t command_output_kept = 4096;
constexpr auto wait_pause = std::chrono::milliseconds(10);

struct PlatformInfo {
  const char* uname_text;
  const char* web_page;
};
// The order must match the Platform enum, since the index of the matched name becomes m_platform
// and also picks the page to read.
constexpr PlatformInfo platforms[] = {
    {"ABKLYN2-Microblaze", "/usr/home/htdocs/index.html"},
    {"armv7l", "/usr/local/etc/www/index.html"},
    {"SKYE-Microblaze", "/usr/local/etc/www/index.html"},
};

constexpr const char* uname_n = "uname -n\r\n";
constexpr const char* uname_a = "uname -a\r\n";
constexpr const char* cat_command = "cat ";
constexpr const char* no_such_file = ": No such file or directory";
constexpr const char* web_version_meta = "name=\"web-version\"";
constexpr const char* web_version_pattern = R"re(meta\s+name="web-version"\s+content="(\d+\.\d+)")re";
constexpr const char* any_prompt = "#";

}  // namespace

std::string local_address_towards(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    std::cerr << "gethostbyname failed for " << host << "\n";
    return "";
  }
  // Copied because the list is freed on the next line. The AF_INET hint makes the cast to
  // sockaddr_in valid.
  sockaddr_in target = *reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  freeaddrinfo(found);
  target.sin_port = htons(static_cast<std::uint16_t>(port));
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    std::perror("socket");
    return "";
  }
  std::string address;
  sockaddr_in local{};
  socklen_t size = sizeof local;
  // Connecting a datagram socket sends nothing; it makes the system choose a route and with it the
  // local address, which getsockname then reads.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    std::perror("connect");
  } else if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
    std::perror("getsockname");
  } else {
    char text[INET_ADDRSTRLEN] = {};
    address = inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
  }
  ::close(fd);
  return address;
}

// The connect gets the time-out in milliseconds, while the waits drop the fraction: 1500 ms allows
// 1 s per wait.
DanteModuleSession::DanteModuleSession(const std::string& hostname, int port, const std::string& username,
                                       const std::string& password, unsigned long timeout_ms, std::stop_token stop)
    : m_stop(std::move(stop)), m_wait_limit(timeout_ms / 1000) {
  KeepGoing keep_going;
  // Left empty when no stop can come, which lets the client wait in one go instead of in short
  // slices.
  if (m_stop.stop_possible()) keep_going = [this] { return !m_stop.stop_requested(); };
  m_telnet = std::make_unique<simple_telnet_client>(hostname, std::to_string(port), timeout_ms / 1000,
                                                    telnet_buffer_size, std::chrono::milliseconds(timeout_ms),
                                                    keep_going);
  m_local_address = local_address_towards(hostname, port);
  const std::string line_end(dante_text::line_end);
  wait_for({std::string(dante_text::login_prompt)});
  send_command(username + line_end);
  wait_for({std::string(dante_text::password_prompt)});
  send_command(password + line_end);
  // Index 0 is the rejection; the other result means that the shell prompt has appeared.
  if (wait_for({std::string(dante_text::login_incorrect), std::string(dante_text::shell_prompt)}) == 0) {
    throw std::runtime_error(std::string(dante_text::invalid_password));
  }
  send_command(uname_n);
  wait_for({std::string(dante_text::shell_prompt)});
  const auto node_lines = output_lines();
  m_node_name = node_lines.empty() ? std::string() : node_lines.front();
  send_command(uname_a);
  m_platform = static_cast<int>(wait_for({platforms[0].uname_text, platforms[1].uname_text, platforms[2].uname_text}));
  const std::string web_page = platforms[m_platform].web_page;
  // The wait above ends at the platform name, in the middle of the answer. The empty command and
  // its wait bring the console to a prompt before the next command.
  send_command(line_end);
  wait_for({std::string(dante_text::shell_prompt)});
  send_command(cat_command + web_page + line_end);
  // When several of these are in the buffer, the earlier entry wins, so the prompt counts only if
  // neither of the others has been seen. Results other than 1 leave the web version empty.
  const std::size_t page = wait_for({no_such_file, web_version_meta, any_prompt});
  if (page == 1) {
    const std::regex pattern(web_version_pattern);
    for (const auto& line : output_lines()) {
      std::smatch match;
      if (std::regex_search(line, match, pattern)) {
        m_web_version = match[1];
        break;
      }
    }
  }
}

DanteModuleSession::~DanteModuleSession() = default;

// The state changes after the send has succeeded. The flag makes the next wait write over the old
// leftover, so the prompt from before the command cannot end it.
void DanteModuleSession::send_command(std::string_view text) {
  m_telnet->send(text);
  m_last_command = text;
  m_command_output.clear();
  m_command_since_wait = true;
}

// Leaves the last command and the flag alone, so a later wait continues the earlier output.
void DanteModuleSession::send_raw(std::string_view text) { m_telnet->send(text); }

std::size_t DanteModuleSession::wait_for(const std::vector<std::string>& texts, const WaitBounds& bounds) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = bounds.deadline.value_or(Clock::now() + m_wait_limit);
  KeepGoing keep_going;
  if (m_stop.stop_possible() || bounds.keep_going) {
    keep_going = [&] { return !m_stop.stop_requested() && (!bounds.keep_going || bounds.keep_going()); };
  }
  // Read and cleared together: the first wait after a command starts afresh, and further waits
  // continue from its leftover.
  const bool continues = !m_command_since_wait;
  m_command_since_wait = false;
  ConsoleWait wait(m_leftover, m_last_command, texts, continues);
  std::optional<std::size_t> index;
  // The awaited text may already be here and be the last thing the module prints; receiving first
  // could then run into the time-out.
  if (continues && !m_leftover.empty()) index = wait.check();
  while (!index) {
    // Held at zero once the deadline has passed, so receive still looks once for waiting data.
    // Rounding up keeps 0.4 ms from becoming 0.
    const auto left = std::max(deadline - Clock::now(), Clock::duration::zero());
    const std::string received = m_telnet->receive(std::chrono::ceil<std::chrono::milliseconds>(left), keep_going);
    m_command_output += received;
    if (m_command_output.size() > command_output_kept) {
      m_command_output.erase(0, m_command_output.size() - command_output_kept);
    }
    index = wait.feed(received);
    if (index) break;
    // Output that matches nothing does not make the wait longer.
    if (Clock::now() >= deadline) throw simple_telnet_client::TimeoutError();
    std::this_thread::sleep_for(wait_pause);
  }
  // Reached on a match alone. After a time-out or cancellation these two still hold the previous
  // wait's result, while m_command_output has what arrived since.
  m_leftover = wait.leftover();
  m_last_output = wait.output();
  return *index;
}

std::vector<std::string> DanteModuleSession::output_lines() const {
  return console_lines(m_last_output, m_last_command);
}

// Unlike the wait's buffer, this text still begins with the echo unless it was cut, and
// console_lines drops it.
std::vector<std::string> DanteModuleSession::command_output_lines() const {
  return console_lines(m_command_output, m_last_command);
}
