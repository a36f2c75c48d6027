/*
 * Runs a Python web server as a child process and steers it through a temporary control folder.
 * Commands go out as JSON lines appended to one file there, and request counts come back in
 * another, so no connection besides the served port is needed. The constructor returns only after
 * the child has printed its port, which every URL is then built from. The folder has to outlive
 * the process.
 */
#include "tests/support/http_server.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/support/netns.hpp"

namespace test_support {
namespace {

constexpr auto start_limit = std::chrono::seconds(20);
constexpr const char* port_line = "PORT ";

// The system interpreter that the dependency script installs; a version manager's shim on PATH
// may take seconds to start.
std::string python_interpreter() {
  const char* system_python = "/usr/bin/python3";
  return ::access(system_python, X_OK) == 0 ? system_python : "python3";
}

std::filesystem::path make_control_folder() {
  // mkdtemp replaces the X characters in place, so the string must be writable and afterwards
  // holds the real folder name.
  std::string pattern = (std::filesystem::temp_directory_path() / "korvex-http-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("HttpServer: mkdtemp failed");
  return pattern;
}

}  // namespace

HttpServer::HttpServer(std::filesystem::path root, int port, Scheme scheme, const std::string& netns)
    : m_control(make_control_folder()), m_scheme(scheme) {
  std::vector<std::string> argv{python_interpreter(), std::string(KORVEX_TEST_SUPPORT_DIR) + "/http_server.py",
                                "--root", std::filesystem::absolute(root).string(),
                                "--control", m_control.string(), "--port", std::to_string(port)};
  if (scheme == Scheme::https) argv.emplace_back("--https");
  // The prefix goes before the finished command, so the interpreter itself starts inside the
  // namespace.
  if (!netns.empty()) argv = NetnsNetwork::command_in(netns, std::move(argv));
  m_process = std::make_unique<ChildProcess>(std::move(argv));
  const auto line = m_process->wait_for_line(port_line, start_limit);
  // No line means that the child ended early or that 20 seconds passed. The destructor does not
  // run when a constructor throws, so the folder is removed here, and the error text is copied
  // before the process object goes.
  if (!line) {
    const std::string errors = m_process->stderr_text();
    m_process.reset();
    std::filesystem::remove_all(m_control);
    throw std::runtime_error("HttpServer did not start: " + errors);
  }
  // From "PORT 8080" the text after the five characters of the prefix is "8080".
  m_port = std::stoi(line->substr(line->find(port_line) + std::string(port_line).size()));
}

HttpServer::~HttpServer() {
  // The server stops first, so that it no longer uses the folder while it is removed. The error
  // code overload keeps a failed removal from throwing out of the destructor.
  m_process.reset();
  std::error_code ignored;
  std::filesystem::remove_all(m_control, ignored);
}

std::string HttpServer::url(const std::string& path) const {
  return fmt::format("{}://127.0.0.1:{}{}", m_scheme == Scheme::https ? "https" : "http", m_port, path);
}

void HttpServer::send_command(const std::string& line) {
  // One write per command with O_APPEND, so that the server never reads half a line.
  const std::string text = line + "\n";
  const int fd = ::open((m_control / "commands").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("HttpServer: cannot write commands");
  const auto written = ::write(fd, text.data(), text.size());
  ::close(fd);
  if (written != static_cast<ssize_t>(text.size())) throw std::runtime_error("HttpServer: short command write");
}

void HttpServer::fail_next(const std::string& path, int times) {
  // dump() without an indent gives a single line and escapes line breaks inside strings, which the
  // one-line-per-command format relies on.
  send_command(nlohmann::json{{"op", "fail"}, {"path", path}, {"times", times}}.dump());
}

void HttpServer::respond_status(const std::string& path, int status) {
  send_command(nlohmann::json{{"op", "status"}, {"path", path}, {"status", status}}.dump());
}

void HttpServer::redirect(const std::string& path, const std::string& location) {
  send_command(nlohmann::json{{"op", "redirect"}, {"path", path}, {"location", location}}.dump());
}

void HttpServer::misbehave(const std::string& path, Misbehaviour mode) {
  // Indexed by the enumerator's value, so the order must match Misbehaviour: drip is 2 and gives
  // "drip".
  static constexpr const char* names[] = {"silent", "stall", "drip", "huge", "cut", "slow"};
  send_command(nlohmann::json{{"op", "misbehave"}, {"path", path}, {"mode", names[static_cast<int>(mode)]}}.dump());
}

int HttpServer::request_count(const std::string& path) const {
  std::ifstream in(m_control / "counts.json");
  if (!in) return 0;
  // Text that does not parse gives a discarded value instead of an exception; it is not an object,
  // so the count is then 0, as for a missing file or an unseen path.
  const auto counts = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (!counts.is_object()) return 0;
  const auto it = counts.find(path);
  return it == counts.end() ? 0 : it->get<int>();
}

}  // namespace test_support
