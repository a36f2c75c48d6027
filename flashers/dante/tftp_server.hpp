#pragma once
// A read-only TFTP server (RFC 1350, options of RFC 2347-2349) that serves one file: the firmware
// image of the running update. It is asked for by its absolute path or by its bare file name; every
// other name is answered with "not found". One transfer at a time, lock-step, on one UDP socket.
// All work happens in completion handlers on the given I/O context; log lines go to the log stream.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "flashers/dante/tftp_packets.hpp"

namespace tftp {

namespace text {
inline constexpr std::string_view octet_only = "Only octect mode is supported by this Server";
inline constexpr std::string_view not_found_suffix = " cannot be found";
inline constexpr std::string_view write_refused = "write_request not implemented";
inline constexpr std::string_view ack_without_transfer = "acknowledgment while no transfer running";
}  // namespace text

enum error_code : std::uint16_t { not_defined = 0, file_not_found = 1, illegal_operation = 4 };

inline constexpr std::int64_t default_block_size = 512;
inline constexpr std::int64_t default_timeout_s = 5;
// RFC 2348 and RFC 2349 ranges; values outside are left out of the option acknowledgement.
inline constexpr std::int64_t min_block_size = 8;
inline constexpr std::int64_t max_block_size = 65464;
inline constexpr std::int64_t min_timeout_s = 1;
inline constexpr std::int64_t max_timeout_s = 255;

class server {
 public:
  // Opens the socket and binds it to the endpoint (throws boost::system::system_error when the
  // port cannot be bound). served_file is the one file this server hands out.
  server(boost::asio::io_context& io, const boost::asio::ip::udp::endpoint& endpoint,
         std::filesystem::path served_file, std::ostream& log = std::cout);
  server(const server&) = delete;
  server& operator=(const server&) = delete;

  // Issues the first receive; from then on completion handlers drive the server.
  void start();

  // The bound port (useful when bound to port 0).
  std::uint16_t port() const;

 private:
  void listen();
  void on_request(const boost::system::error_code& ec, std::size_t size);
  void dispatch(const detail::request& packet);
  void on_read_request(const detail::read_request& packet);
  void negotiate(const detail::option_list& options);
  void on_option_answer(const boost::system::error_code& ec, std::size_t size);
  void send_block(std::uint16_t block);
  void await_ack(std::uint16_t block, bool last);
  void on_ack(const boost::system::error_code& ec, std::size_t size, std::uint16_t block, bool last);
  void arm_ack_timer();
  void reply_error(std::uint16_t code, std::string message);
  bool receive_failed(const boost::system::error_code& ec);
  bool parse(std::size_t size, detail::request& packet);
  std::filesystem::path path_for(const std::string& name) const;
  void log_line(std::string_view text);

  boost::asio::ip::udp::socket m_socket;
  boost::asio::ip::udp::endpoint m_peer;
  std::array<char, 4096> m_receive_buffer{};
  std::int64_t m_block_size = default_block_size;
  std::int64_t m_timeout_s = default_timeout_s;
  std::shared_ptr<std::ifstream> m_file;
  std::filesystem::path m_served_file;
  std::ostream& m_log;
  boost::asio::steady_timer m_ack_timer;
  std::string m_send_buffer;
  // Each acknowledgement wait has its own number, so a late timer or receive of an earlier wait
  // never acts on the current one.
  std::uint64_t m_wait = 0;
  bool m_listen_after_cancel = false;
  // The acknowledgement wait in progress: its block, whether one is running, and its deadline.
  std::uint16_t m_ack_block = 0;
  bool m_waiting = false;
  std::chrono::steady_clock::time_point m_deadline;
  bool m_timer_armed = false;
  detail::data_response m_data;  // reused for every block
};

}  // namespace tftp
