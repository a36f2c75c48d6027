/*
 * Updates a module over a telnet shell. The constructor logs in, finds the platform and reads the
 * web page's version; flash then serves the image by TFTP from a second thread and has the module
 * fetch it with netflash3 or netflash4. Progress comes from the module's console output: each
 * phase waits for known texts and counts the marks between them. Commands and waits share the
 * leftover output and the last command, so every wait depends on what was sent and read before it.
 */
#include "flashers/dante_flasher.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <regex>
#include <thread>

#include <boost/asio/ip/udp.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/json_utils.hpp"
#include "flashers/console_wait.hpp"
#include "flashers/sleep.hpp"
#include "flashers/tftp_server.hpp"

namespace {

constexpr std::size_t telnet_buffer_size = 2048;
constexpr long wait_pause_ms = 10;

struct PlatformInfo {
  const char* uname_text;
  const char* web_page;
};
// The position in this table is the platform number: the constructor waits for the three names in
// this order, stores the index it gets and looks up the web page with it, and flash compares it
// with Armv7. Reordering the rows changes all of these.
constexpr PlatformInfo platforms[] = {
    {"ABKLYN2-Microblaze", "/usr/home/htdocs/index.html"},
    {"armv7l", "/usr/local/etc/www/index.html"},
    {"SKYE-Microblaze", "/usr/local/etc/www/index.html"},
};

constexpr const char* uname_n = "uname -n\r\n";
constexpr const char* uname_a = "uname -a\r\n";
constexpr const char* cat_command = "cat ";
constexpr const char* exit_command = "exit\r\n";
constexpr const char* no_such_file = ": No such file or directory";
constexpr const char* web_version_meta = "name=\"web-version\"";
// Captures a version of exactly two numbers: content="4.2" gives 4.2, while content="4.2.1" does
// not match, because the closing quote must follow the second number.
constexpr const char* web_version_pattern = R"re(meta\s+name="web-version"\s+content="(\d+\.\d+)")re";
constexpr const char* any_prompt = "#";

constexpr const char* downloading_text = "DOWNLOADING";
constexpr const char* checking_text = "CHECKING";
constexpr const char* programming_text = "PROGRAMMING";
constexpr const char* done_text = "DONE";

// netflash3 (platforms 0 and 2)
constexpr const char* netflash3_start = "starting tftp download of";
constexpr const char* netflash3_completed = "Completed";
constexpr const char* netflash3_error = "error";
// The steps are the bytes that one progress mark is taken to stand for; they only scale the
// reported progress and do not influence the transfer.
constexpr std::uint64_t netflash3_download_step = 25600;
constexpr std::uint64_t netflash3_program_step = 256000;
// netflash4 (platform 1)
constexpr const char* netflash4_start = "Starting file download";
constexpr const char* netflash4_transferred = "transferred";
constexpr const char* netflash4_erasing = "Erasing Flash";
constexpr const char* netflash4_writing = "Writing file to";
constexpr std::uint64_t netflash4_download_step = 61440;
constexpr std::uint64_t netflash4_program_step = 39936;
// both
constexpr const char* part_mask = "part_mask:";
constexpr const char* dot = ".";

void console(std::string_view text) { std::cout << text << std::flush; }

// Stops the I/O context and joins the server thread however flash is left.
class ServerThread {
 public:
  ServerThread(boost::asio::io_context& io, std::unique_ptr<tftp::server> server) : m_io(io), m_server(std::move(server)) {
    m_server->start();
    m_thread = std::thread([this] {
      try {
        m_io.run();
      } catch (const std::exception& error) {
        std::cerr << "TFTP server: " << error.what() << std::endl;
      }
    });
  }
  ~ServerThread() {
    // The server always has work pending, so run returns only once stopped; a join without the
    // stop would hang. The server itself is destroyed after the join, when no handler can be using
    // it.
    m_io.stop();
    m_thread.join();
  }
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;

 private:
  boost::asio::io_context& m_io;
  std::unique_ptr<tftp::server> m_server;
  std::thread m_thread;
};

bool plain_path_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("/._+-").find(c) != std::string_view::npos;
}

}  // namespace

// Escapes the four characters that keep a special meaning inside double quotes, so a$b becomes
// "a\$b" with its quotes. Line breaks are not handled here; flash refuses them beforehand.
std::string shell_quoted(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"' || c == '$' || c == '`') quoted += '\\';
    quoted += c;
  }
  return quoted + '"';
}

// Leaves a path such as /tmp/fw-1.2.bin as it is and quotes the whole path as soon as one other
// character, such as a space, occurs.
std::string shell_word(std::string_view path) {
  for (char c : path) {
    if (!plain_path_char(c)) return shell_quoted(path);
  }
  return std::string(path);
}

// Finds the IPv4 address by which the module can reach this computer. Connecting a UDP socket
// sends no packet but makes the system choose a route and with it a local address, which
// getsockname then reads. Failures are printed to standard error and give an empty string.
std::string local_address_towards(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    std::cerr << "gethostbyname failed for " << host << "\n";
    return "";
  }
  // Copied because the list it points into is freed on the next line.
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

DanteFlasher::DanteFlasher(const std::string& hostname, int port, const std::string& username,
                           const std::string& password, int tftp_port, unsigned long timeout_ms)
    : m_tftp_port(tftp_port), m_hostname(hostname) {
  // The division drops the remainder: 2500 becomes 2.
  m_telnet = std::make_unique<simple_telnet_client>(hostname, std::to_string(port), timeout_ms / 1000,
                                                    telnet_buffer_size);
  m_local_address = local_address_towards(hostname, port);
  const std::string line_end(dante_text::line_end);
  wait_for({std::string(dante_text::login_prompt)});
  send_command(username + line_end);
  wait_for({std::string(dante_text::password_prompt)});
  send_command(password + line_end);
  // The result is the position in the list, so 0 means that the login was refused.
  if (wait_for({std::string(dante_text::login_incorrect), std::string(dante_text::shell_prompt)}) == 0) {
    throw std::runtime_error(std::string(dante_text::invalid_password));
  }
  send_command(uname_n);
  wait_for({std::string(dante_text::shell_prompt)});
  const auto node_lines = output_lines();
  m_node_name = node_lines.empty() ? std::string() : node_lines.front();
  send_command(uname_a);
  m_platform = static_cast<int>(wait_for({platforms[0].uname_text, platforms[1].uname_text, platforms[2].uname_text}));
  m_web_page = platforms[m_platform].web_page;
  // The wait before ended at the platform name, not at a prompt; an empty command brings up a
  // prompt before cat is sent.
  send_command(line_end);
  wait_for({std::string(dante_text::shell_prompt)});
  send_command(cat_command + m_web_page + line_end);
  // The prompt is the third choice so that a page without the version text still ends the wait;
  // the version then stays as it was.
  const std::size_t page = wait_for({no_such_file, web_version_meta, any_prompt});
  if (page == 0) {
    m_web_version.clear();
  } else if (page == 1) {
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

DanteFlasher::~DanteFlasher() = default;

// Marks the next wait as the first one after a command. The exit command bypasses this because
// nothing is waited for after it.
void DanteFlasher::send_command(std::string_view text) {
  m_telnet->send(text);
  m_last_command = text;
  m_command_since_wait = true;
}

// Returns the position in texts of the text that was found. Without a new command since the last
// wait, the leftover is checked before more is received: if two dots arrive together, the second
// must count without waiting for new output. The loop has no time limit of its own, so only a
// match or an exception ends it.
std::size_t DanteFlasher::wait_for(const std::vector<std::string>& texts) {
  const bool continues = !m_command_since_wait;
  m_command_since_wait = false;
  ConsoleWait wait(m_leftover, m_last_command, texts, continues);
  std::optional<std::size_t> index;
  if (continues && !m_leftover.empty()) index = wait.check();
  while (!index) {
    index = wait.feed(m_telnet->receive());
    if (!index) sleep_ms(wait_pause_ms);
  }
  m_leftover = wait.leftover();
  m_last_output = wait.output();
  return *index;
}

std::vector<std::string> DanteFlasher::output_lines() const { return console_lines(m_last_output, m_last_command); }

void DanteFlasher::report(State state, std::uint64_t per_mille, std::uint64_t done, std::uint64_t total, bool cancellable) {
  m_progress_callback(state, static_cast<int>(per_mille), static_cast<int>(done), static_cast<int>(total), cancellable);
}

// Maps bytes to a share of the phase that begins at base. With size 1024000, base 666 and span
// 333, two steps of 256000 give 666 + 512000 * 333 / 1024000 = 832. The size must not be zero.
void DanteFlasher::report_phase(State state, std::uint64_t done, std::uint64_t size, std::uint64_t base,
                                std::uint64_t span, bool cancellable) {
  // A module that prints more dots than the file has steps stays at the end of its phase.
  const std::uint64_t counted = done < size ? done : size;
  report(state, base + counted * span / size, counted, size, cancellable);
}

bool DanteFlasher::flash(const std::string& path) {
  m_cancel_requested.exchange(false);
  // The path becomes part of a shell command line, which a line break would end early.
  if (path.find_first_of("\r\n") != std::string::npos) {
    throw Error(fmt::format(fmt::runtime(dante_text::unsendable_path), path));
  }
  // Progress is divided by the size, so an empty file has to be refused before any phase starts.
  if (std::filesystem::file_size(path) == 0) throw Error(fmt::format(fmt::runtime(dante_text::empty_file), path));
  // The previous flash left the context stopped, and run would return at once without this.
  m_io.restart();
  std::unique_ptr<tftp::server> server;
  try {
    server = std::make_unique<tftp::server>(
        m_io, boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::any(), static_cast<std::uint16_t>(m_tftp_port)),
        path);
  } catch (const boost::system::system_error& error) {
    throw Error(fmt::format(fmt::runtime(dante_text::tftp_bind_failed), m_tftp_port, error.code().message()));
  }
  bool finished = false;
  {
    // The inner scope ends the server thread before flash returns, but only after the exit command
    // has been sent, on success, cancellation and error alike.
    ServerThread serving(m_io, std::move(server));
    try {
      finished = m_platform == Armv7 ? flash_netflash4(path) : flash_netflash3(path);
    } catch (...) {
      try {
        m_telnet->send(exit_command);
      } catch (const std::exception&) {
        // the connection is gone; the first error is the one to report
      }
      throw;
    }
    m_telnet->send(exit_command);
  }
  return finished;
}

// Asks for the bare file name and passes the port as an option. Each dot is one step; the first
// has k = 0 and so reports no progress yet.
bool DanteFlasher::flash_netflash3(const std::string& path) {
  const std::uint64_t size = std::filesystem::file_size(path);
  const std::string name = std::filesystem::path(path).filename().string();
  send_command(fmt::format("netflash3 -p {} tftp://{}/{} dnt\r\n", m_tftp_port, m_local_address, shell_quoted(name)));
  console(downloading_text);
  report(State::Downloading, 0, 0, size, true);
  wait_for({netflash3_start});
  for (std::uint64_t k = 0;; ++k) {
    if (wait_for({netflash3_completed, dot, netflash3_error}) != 1) break;
    console(dot);
    report_phase(State::Downloading, netflash3_download_step * k, size, 0, 333, true);
    if (m_cancel_requested.load()) return false;
  }
  console(fmt::format("\n{}", checking_text));
  report(State::Checking, 333, 0, size, true);
  wait_for({part_mask});
  // The last point at which a cancel request is honoured: programming does not look at the flag,
  // and its reports say that it cannot be cancelled.
  if (m_cancel_requested.load()) return false;
  console(fmt::format("\n{}", programming_text));
  report(State::Programming, 666, 0, size, false);
  for (std::uint64_t k = 0;; ++k) {
    if (wait_for({std::string(dante_text::shell_prompt), dot}) == 0) break;
    console(dot);
    report_phase(State::Programming, netflash3_program_step * k, size, 666, 333, false);
  }
  console(fmt::format("\n{}\n", done_text));
  report(State::Done, 1000, size, size, false);
  return true;
}

bool DanteFlasher::flash_netflash4(const std::string& path) {
  const std::uint64_t size = std::filesystem::file_size(path);
  // Unlike netflash3, this command takes the port in the URL and the path as a separate word; the
  // server answers to both the full path and the bare name.
  send_command(fmt::format("netflash4 tftp://{}:{} {} dnt\r\n", m_local_address, m_tftp_port, shell_word(path)));
  console(downloading_text);
  report(State::Downloading, 0, 0, size, true);
  wait_for({netflash4_start});
  for (std::uint64_t k = 0;; ++k) {
    if (wait_for({netflash4_transferred, dot}) == 0) break;
    console(dot);
    report_phase(State::Downloading, netflash4_download_step * k, size, 0, 333, true);
    if (m_cancel_requested.load()) return false;
  }
  report(State::Checking, 333, 0, size, true);
  console(fmt::format("\n{}", checking_text));
  wait_for({part_mask});
  if (m_cancel_requested.load()) return false;
  console(fmt::format("\n{}", programming_text));
  report(State::Programming, 333, 0, size, false);
  for (std::uint64_t k = 0;; ++k) {
    // Only the prompt, at position 2, ends the phase; the erasing and writing messages count as a
    // step just as a dot does.
    if (wait_for({netflash4_erasing, netflash4_writing, std::string(dante_text::shell_prompt), dot}) == 2) break;
    console(dot);
    report_phase(State::Programming, netflash4_program_step * k, size, 333, 666, false);
  }
  console(fmt::format("\n{}\n", done_text));
  report(State::Programming, 1000, size, size, false);
  return true;
}

// The timeout must be a JSON string holding a number, as it goes through stoul. A missing text
// parameter throws, because indexing yields null, which cannot be read as a string. Construction
// already logs in, so this call blocks on the network.
std::unique_ptr<IFlasher> make_dante_flasher(nlohmann::json& params) {
  const unsigned long timeout_ms = std::stoul(params["timeout"].get<std::string>());
  const int tftp_port = json_utils::to<int>(params["tftp_port"]);
  const std::string password = params["password"].get<std::string>();
  const std::string username = params["username"].get<std::string>();
  const int port = json_utils::to<int>(params["port"]);
  const std::string hostname = params["hostname"].get<std::string>();
  return std::make_unique<DanteFlasher>(hostname, port, username, password, tftp_port, timeout_ms);
}
