#pragma once
// A read-only TFTP server (RFC 1350, options of RFC 2347-2349) that serves one file: the firmware
// image of the running update. It is asked for by its absolute path or by its bare file name; every
// other name is answered with "not found". One transfer at a time, lock-step, on one UDP socket.
//
// A transfer belongs to the client endpoint (address and port) that asked for it. Its last packet
// (option acknowledgement or data block) is sent again when no acknowledgement of it comes within
// the retransmission time-out; only the acknowledgement of that packet moves the transfer on, and
// a repeated acknowledgement makes the block go out again only once our own repeats are spent, so
// blocks never travel twice over. All work happens in completion handlers on the given I/O
// context; log lines go to the log stream.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "flashers/dante/retransmission_timeout.hpp"
#include "flashers/dante/tftp_packets.hpp"

namespace tftp {

namespace text {
inline constexpr std::string_view octet_only = "Only octect mode is supported by this Server";
inline constexpr std::string_view not_found_suffix = " cannot be found";
inline constexpr std::string_view write_refused = "write_request not implemented";
inline constexpr std::string_view ack_without_transfer = "acknowledgment while no transfer running";
inline constexpr std::string_view unknown_transfer = "Unknown transfer ID";
inline constexpr std::string_view busy = "Another transfer is running, try again later";
// {client} {block} {sends}
inline constexpr std::string_view no_acknowledgement =
    "TFTP transfer to {} failed: block {} was not acknowledged after {} sends";
// {client} {block} {error packet}
inline constexpr std::string_view client_gave_up = "TFTP transfer to {} failed: the client gave up at block {}: {}";
// {client} {block} {sends}
inline constexpr std::string_view unfinished = "TFTP transfer to {} unfinished: block {} sent {} times without an acknowledgement";
// {client} {block} {reason}
inline constexpr std::string_view read_failed = "TFTP transfer to {} failed: block {} cannot be read: {}";
}  // namespace text

enum error_code : std::uint16_t { not_defined = 0, file_not_found = 1, illegal_operation = 4, unknown_transfer_id = 5 };

inline constexpr std::int64_t default_block_size = 512;
// RFC 2348 and RFC 2349 ranges; values outside are left out of the option acknowledgement.
inline constexpr std::int64_t min_block_size = 8;
inline constexpr std::int64_t max_block_size = 65464;
inline constexpr std::int64_t min_timeout_s = 1;
inline constexpr std::int64_t max_timeout_s = 255;

// When a packet is sent again and when the transfer is given up.
struct retransmission {
  // Bounds of the time-out that follows the round trip; a negotiated "timeout" replaces the upper
  // bound for the transfer that asked for it.
  std::chrono::milliseconds lower{20};
  std::chrono::milliseconds upper{1000};
  // The time-out before the first round trip of a transfer has been measured.
  std::chrono::milliseconds initial{1000};
  // Sends of one packet, the first one included: quick repeats mend a lost datagram, and with the
  // time-out doubling on each, eight of them span about 2 s on a local network.
  int sends = 8;
  // The silence after the last send before the transfer fails. A client that ignores repeated
  // blocks once it has acknowledged one (atftp does) speaks again only when its own timer runs
  // out, and every block we repeat starts that timer anew: the silence lets it run out, and lets
  // a client with the usual time-out of 2 to 5 s repeat its acknowledgement at least twice.
  std::chrono::milliseconds grace{10000};
};

class server {
 public:
  // Called on the server's thread when a transfer starts, completes or fails; a failure comes with
  // a text naming the client and the block (a packet never acknowledged, an error packet from the
  // client, a file that cannot be read). A transfer whose last block goes unacknowledged counts as
  // complete: a client may leave once it has sent its last acknowledgement (RFC 1350), and that
  // one may be lost.
  enum class transfer_event { started, completed, failed };
  using transfer_handler = std::function<void(transfer_event event, const std::string& failure)>;

  // Opens the socket and binds it to the endpoint (throws boost::system::system_error when the
  // port cannot be bound). served_file is the one file this server hands out.
  server(boost::asio::io_context& io, const boost::asio::ip::udp::endpoint& endpoint,
         std::filesystem::path served_file, std::ostream& log = std::cout, retransmission timing = {});
  server(const server&) = delete;
  server& operator=(const server&) = delete;
  ~server();

  // Set before start().
  void on_transfer(transfer_handler handler) { m_on_transfer = std::move(handler); }

  // Issues the first receive; from then on completion handlers drive the server.
  void start();

  // The bound port (useful when bound to port 0).
  std::uint16_t port() const;

  // The running transfer and the block it waits for (text::unfinished), or nothing. Called on the
  // server's thread.
  std::optional<std::string> unfinished() const;

 private:
  struct transfer;

  void receive();
  void on_datagram(const boost::system::error_code& ec, std::size_t size);
  void from_stranger(const std::optional<detail::request>& packet);
  void from_client(const detail::request& packet, std::string_view datagram);
  void when_idle(const detail::request& packet, std::string_view datagram);
  void on_read_request(const detail::read_request& packet, std::string_view datagram);
  detail::option_ack negotiate(const detail::option_list& options);
  void on_acknowledgment(std::uint16_t block);
  void send_next_block();
  void send_current();
  void send_again_for_client();
  void arm_timer(std::chrono::microseconds wait);
  void on_timer(std::uint64_t generation);
  void fail(const std::string& text);
  void end_transfer(transfer_event event, const std::string& failure = {});
  void send_to(const boost::asio::ip::udp::endpoint& to, const std::string& packet);
  void reply_error(const boost::asio::ip::udp::endpoint& to, std::uint16_t code, std::string_view message);
  std::filesystem::path path_for(const std::string& name) const;
  void log_line(std::string_view text);

  boost::asio::ip::udp::socket m_socket;
  boost::asio::ip::udp::endpoint m_sender;  // of the datagram just received
  std::array<char, 4096> m_receive_buffer{};
  std::int64_t m_block_size = default_block_size;
  std::optional<std::int64_t> m_timeout_s;  // the last negotiated "timeout"
  std::filesystem::path m_served_file;
  std::ostream& m_log;
  retransmission m_timing;
  transfer_handler m_on_transfer;
  boost::asio::steady_timer m_timer;
  // Each arming of the timer has its own number, so a cancelled wait never acts on a later one.
  std::uint64_t m_timer_generation = 0;
  std::unique_ptr<transfer> m_transfer;  // the running transfer, or none
  detail::data_response m_data;          // reused for every block
};

}  // namespace tftp
