#include "flashers/dante/dante_flasher.hpp"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <thread>

#include <boost/asio/ip/udp.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "flashers/dante/tftp_server.hpp"

namespace {

constexpr const char* exit_command = "exit\r\n";

constexpr const char* downloading_text = "DOWNLOADING";
constexpr const char* checking_text = "CHECKING";
constexpr const char* programming_text = "PROGRAMMING";
constexpr const char* done_text = "DONE";

// netflash3 (platforms 0 and 2)
constexpr const char* netflash3_start = "starting tftp download of";
constexpr const char* netflash3_completed = "Completed";
constexpr const char* netflash3_error = "error";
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

std::string shell_quoted(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"' || c == '$' || c == '`') quoted += '\\';
    quoted += c;
  }
  return quoted + '"';
}

std::string shell_word(std::string_view path) {
  for (char c : path) {
    if (!plain_path_char(c)) return shell_quoted(path);
  }
  return std::string(path);
}

DanteFlasher::DanteFlasher(const std::string& hostname, int port, const std::string& username,
                           const std::string& password, int tftp_port, unsigned long timeout_ms) try
    : m_tftp_port(tftp_port), m_session(hostname, port, username, password, timeout_ms) {
} catch (const std::exception& failure) {
  // Logging in is the first step of an update: the user reads it as its start.
  throw Error(State::Initializing, failure.what());
}

DanteFlasher::~DanteFlasher() = default;

void DanteFlasher::report_bytes(State state, std::uint64_t per_mille, std::uint64_t done, std::uint64_t total, bool cancellable) {
  report(state, static_cast<int>(per_mille), static_cast<int>(done), static_cast<int>(total), cancellable);
}

void DanteFlasher::report_phase(State state, std::uint64_t done, std::uint64_t size, std::uint64_t base,
                                std::uint64_t span, bool cancellable) {
  // A module that prints more dots than the file has steps stays at the end of its phase.
  const std::uint64_t counted = done < size ? done : size;
  report_bytes(state, base + counted * span / size, counted, size, cancellable);
}

bool DanteFlasher::flash(const std::string& path, const CancelToken& cancel) {
  return in_reported_phase([&] { return run(path, cancel); });
}

bool DanteFlasher::run(const std::string& path, const CancelToken& cancel) {
  if (path.find_first_of("\r\n") != std::string::npos) {
    throw std::invalid_argument(fmt::format(fmt::runtime(dante_text::unsendable_path), path));
  }
  if (std::filesystem::file_size(path) == 0) {
    throw std::invalid_argument(fmt::format(fmt::runtime(dante_text::empty_file), path));
  }
  m_io.restart();
  std::unique_ptr<tftp::server> server;
  try {
    server = std::make_unique<tftp::server>(
        m_io, boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::any(), static_cast<std::uint16_t>(m_tftp_port)),
        path);
  } catch (const boost::system::system_error& error) {
    throw std::runtime_error(fmt::format(fmt::runtime(dante_text::tftp_bind_failed), m_tftp_port, error.code().message()));
  }
  bool finished = false;
  {
    ServerThread serving(m_io, std::move(server));
    try {
      finished = m_session.platform() == DanteModuleSession::Armv7 ? flash_netflash4(path, cancel) : flash_netflash3(path, cancel);
    } catch (...) {
      try {
        m_session.send_raw(exit_command);
      } catch (const std::exception&) {
        // the connection is gone; the first error is the one to report
      }
      throw;
    }
    m_session.send_raw(exit_command);
  }
  return finished;
}

bool DanteFlasher::flash_netflash3(const std::string& path, const CancelToken& cancel) {
  const std::uint64_t size = std::filesystem::file_size(path);
  const std::string name = std::filesystem::path(path).filename().string();
  m_session.send_command(fmt::format("netflash3 -p {} tftp://{}/{} dnt\r\n", m_tftp_port, m_session.local_address(), shell_quoted(name)));
  console(downloading_text);
  report_bytes(State::Downloading, 0, 0, size, true);
  m_session.wait_for({netflash3_start});
  for (std::uint64_t k = 0;; ++k) {
    if (m_session.wait_for({netflash3_completed, dot, netflash3_error}) != 1) break;
    console(dot);
    report_phase(State::Downloading, netflash3_download_step * k, size, 0, 333, true);
    if (cancel.requested()) return false;
  }
  console(fmt::format("\n{}", checking_text));
  report_bytes(State::Checking, 333, 0, size, true);
  m_session.wait_for({part_mask});
  if (cancel.requested()) return false;
  console(fmt::format("\n{}", programming_text));
  report_bytes(State::Programming, 666, 0, size, false);
  for (std::uint64_t k = 0;; ++k) {
    if (m_session.wait_for({std::string(dante_text::shell_prompt), dot}) == 0) break;
    console(dot);
    report_phase(State::Programming, netflash3_program_step * k, size, 666, 333, false);
  }
  console(fmt::format("\n{}\n", done_text));
  report_bytes(State::Done, 1000, size, size, false);
  return true;
}

bool DanteFlasher::flash_netflash4(const std::string& path, const CancelToken& cancel) {
  const std::uint64_t size = std::filesystem::file_size(path);
  m_session.send_command(fmt::format("netflash4 tftp://{}:{} {} dnt\r\n", m_session.local_address(), m_tftp_port, shell_word(path)));
  console(downloading_text);
  report_bytes(State::Downloading, 0, 0, size, true);
  m_session.wait_for({netflash4_start});
  for (std::uint64_t k = 0;; ++k) {
    if (m_session.wait_for({netflash4_transferred, dot}) == 0) break;
    console(dot);
    report_phase(State::Downloading, netflash4_download_step * k, size, 0, 333, true);
    if (cancel.requested()) return false;
  }
  report_bytes(State::Checking, 333, 0, size, true);
  console(fmt::format("\n{}", checking_text));
  m_session.wait_for({part_mask});
  if (cancel.requested()) return false;
  console(fmt::format("\n{}", programming_text));
  report_bytes(State::Programming, 333, 0, size, false);
  for (std::uint64_t k = 0;; ++k) {
    if (m_session.wait_for({netflash4_erasing, netflash4_writing, std::string(dante_text::shell_prompt), dot}) == 2) break;
    console(dot);
    report_phase(State::Programming, netflash4_program_step * k, size, 333, 666, false);
  }
  console(fmt::format("\n{}\n", done_text));
  report_bytes(State::Programming, 1000, size, size, false);
  return true;
}
