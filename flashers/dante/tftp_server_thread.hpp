#pragma once
// The TFTP server of one update, on a thread of its own with an I/O context of its own: destroying
// it stops and joins the thread, and with the context go the handlers still queued for the server,
// so nothing of a finished server ever runs again. What went wrong on that thread (a failed
// transfer, an error that ended the thread) is kept for the update to report as its cause.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "flashers/dante/tftp_server.hpp"

namespace tftp {

namespace text {
// {port} {reason}
inline constexpr std::string_view bind_failed = "Cannot start the TFTP server on UDP port {}: {}";
// {reason}
inline constexpr std::string_view server_stopped = "The TFTP server stopped: {}";
}  // namespace text

class server_thread {
 public:
  // Binds 0.0.0.0:port (a port that cannot be bound throws std::runtime_error with bind_failed)
  // and serves the file until destroyed. Log lines go to standard output.
  server_thread(std::uint16_t port, const std::filesystem::path& served_file, retransmission timing = {});
  ~server_thread();
  server_thread(const server_thread&) = delete;
  server_thread& operator=(const server_thread&) = delete;

  // The first failure on the server's thread, else the transfer still waiting for its client
  // (server::unfinished), else nothing: what made the module's download go wrong, as far as this
  // computer can tell.
  std::optional<std::string> failure();

 private:
  void note(server::transfer_event event, const std::string& failure);

  boost::asio::io_context m_io;
  server m_server;
  std::mutex m_mutex;
  std::optional<std::string> m_failure;
  std::thread m_thread;
};

}  // namespace tftp
