#include "flashers/dante/tftp_server.hpp"

#include <cstdlib>
#include <sstream>
#include <utility>

#include <boost/asio/ip/address_v4.hpp>
#include <fmt/format.h>

namespace tftp {
namespace {

namespace asio = boost::asio;
using boost::asio::ip::udp;
using clock = std::chrono::steady_clock;

constexpr std::string_view read_request_log = "INFO: Read request ";
constexpr std::string_view write_request_log = "NOT IMPLEMENTED: Write request ";
constexpr std::string_view spurious_ack_log = "INFO: SPURIOUS Acknowledgment ";
constexpr std::string_view bad_mode_log = "ERROR: transfer mode not supported : ";
constexpr std::string_view not_found_log = "ERROR: File not found ";
constexpr std::string_view not_ack_log = "ERROR: The request isn't an ack : ";
constexpr std::string_view unparsable_log = "ERROR: strange request which cannot be parsed of size ";
constexpr std::string_view receive_failed_log = "ERROR: receive failed, listening again: ";
constexpr std::string_view stranger_log = "ERROR: datagram from {} during the transfer to {}: {}";
constexpr std::string_view client_error_log = "INFO: Error packet from {} while no transfer runs: {}";
constexpr std::string_view complete_log = "INFO: Transfer to {} complete, {} blocks";
constexpr std::string_view failure_log = "ERROR: ";
constexpr std::string_view last_unacknowledged_log =
    "INFO: Transfer to {} ends without the acknowledgement of its last block {}";

constexpr std::string_view blksize_option = "blksize";
constexpr std::string_view tsize_option = "tsize";
constexpr std::string_view timeout_option = "timeout";

// Decimal value as strtoll reads it: leading white space and a sign allowed, stops at the first
// non-digit, 0 without digits.
std::int64_t decimal_value(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

template <typename T>
std::string printed(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

std::string printed(const detail::request& packet) {
  return boost::apply_visitor([](const auto& p) { return printed(p); }, packet);
}

std::string endpoint_text(const udp::endpoint& endpoint) {
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

std::optional<detail::request> parsed(std::string_view datagram, std::ostream& log) {
  try {
    return detail::parse_request(datagram, log);
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
}

}  // namespace

struct server::transfer {
  transfer(udp::endpoint client_, std::string_view request_, retransmission_timeout timeout_)
      : client(std::move(client_)), request(request_), timeout(timeout_) {}

  udp::endpoint client;
  std::string request;  // the datagram that asked for it, to tell a repeat from a new request
  std::ifstream file;
  retransmission_timeout timeout;
  std::uint16_t block = 0;  // of the packet in flight; 0 with the option acknowledgement first
  std::uint64_t blocks = 0;  // data blocks acknowledged
  bool data = false;         // the packet in flight is a data block, not the option acknowledgement
  bool last = false;         // the packet in flight is the file's last block
  std::string packet;        // the packet in flight, as sent
  int sends = 0;
  bool waiting_out = false;  // all sends made: the last silence before the transfer ends
  clock::time_point sent_at;
};

server::server(asio::io_context& io, const udp::endpoint& endpoint, std::filesystem::path served_file,
               std::ostream& log, retransmission timing)
    : m_socket(io, endpoint.protocol()),
      m_served_file(std::move(served_file)),
      m_log(log),
      m_timing(timing),
      m_timer(io) {
  m_socket.bind(endpoint);
}

server::~server() = default;

std::uint16_t server::port() const { return m_socket.local_endpoint().port(); }

void server::start() { receive(); }

std::optional<std::string> server::unfinished() const {
  if (!m_transfer) return std::nullopt;
  return fmt::format(fmt::runtime(text::unfinished), endpoint_text(m_transfer->client), m_transfer->block,
                     m_transfer->sends);
}

void server::log_line(std::string_view text) { m_log << text << std::endl; }

// Exactly one receive is pending from start() until the socket is closed or the I/O context stops.
void server::receive() {
  m_socket.async_receive_from(asio::buffer(m_receive_buffer), m_sender,
                              [this](const auto& ec, std::size_t size) { on_datagram(ec, size); });
}

void server::on_datagram(const boost::system::error_code& ec, std::size_t size) {
  if (ec == asio::error::operation_aborted) return;  // the server winds down
  if (ec) {
    // An ICMP "port unreachable" left by a vanished client, for instance: the retransmission timer
    // decides about the transfer.
    log_line(printed(receive_failed_log) + ec.message());
    receive();
    return;
  }
  const std::string_view datagram(m_receive_buffer.data(), size);
  const auto packet = parsed(datagram, m_log);
  if (!packet) log_line(printed(unparsable_log) + std::to_string(size));
  try {
    if (m_transfer && m_sender != m_transfer->client) {
      from_stranger(packet);
    } else if (packet && m_transfer) {
      from_client(*packet, datagram);
    } else if (packet) {
      when_idle(*packet, datagram);
    }
  } catch (const std::exception& error) {
    // The file cannot be read (a stream in its bad state throws): the transfer ends, the server
    // goes on.
    if (m_transfer) {
      fail(fmt::format(fmt::runtime(text::read_failed), endpoint_text(m_transfer->client), m_transfer->block,
                       error.what()));
    } else {
      log_line(printed(failure_log) + error.what());
    }
  }
  receive();
}

// Another endpoint never changes the running transfer: a read request is refused as busy, an
// error packet is not answered (RFC 1350), anything else is told that its transfer is unknown.
void server::from_stranger(const std::optional<detail::request>& packet) {
  const std::string shown = packet ? printed(*packet) : std::string("unparsable");
  log_line(fmt::format(fmt::runtime(stranger_log), endpoint_text(m_sender), endpoint_text(m_transfer->client), shown));
  if (packet && boost::get<detail::error_response>(&*packet) != nullptr) return;
  if (packet && boost::get<detail::read_request>(&*packet) != nullptr) {
    reply_error(m_sender, not_defined, text::busy);
    return;
  }
  reply_error(m_sender, unknown_transfer_id, text::unknown_transfer);
}

void server::from_client(const detail::request& packet, std::string_view datagram) {
  if (const auto* ack = boost::get<detail::acknowledgment>(&packet)) {
    on_acknowledgment(ack->block);
  } else if (const auto* error = boost::get<detail::error_response>(&packet)) {
    fail(fmt::format(fmt::runtime(text::client_gave_up), endpoint_text(m_transfer->client), m_transfer->block,
                     printed(*error)));
  } else if (const auto* rrq = boost::get<detail::read_request>(&packet)) {
    if (datagram == m_transfer->request) {
      // The client repeats its request: our first answer was lost, as its acknowledgement below.
      if (m_transfer->waiting_out && m_transfer->blocks == 0) send_again_for_client();
      return;
    }
    log_line(printed(not_ack_log) + printed(packet));
    on_read_request(*rrq, datagram);
  } else {
    log_line(printed(not_ack_log) + printed(packet));
    when_idle(packet, datagram);
  }
}

void server::when_idle(const detail::request& packet, std::string_view datagram) {
  if (const auto* rrq = boost::get<detail::read_request>(&packet)) {
    on_read_request(*rrq, datagram);
  } else if (const auto* wrq = boost::get<detail::write_request>(&packet)) {
    log_line(printed(write_request_log) + printed(*wrq));
    reply_error(m_sender, illegal_operation, text::write_refused);
  } else if (const auto* ack = boost::get<detail::acknowledgment>(&packet)) {
    log_line(printed(spurious_ack_log) + printed(*ack));
    reply_error(m_sender, illegal_operation, text::ack_without_transfer);
  } else {
    log_line(fmt::format(fmt::runtime(client_error_log), endpoint_text(m_sender), printed(packet)));
  }
}

std::filesystem::path server::path_for(const std::string& name) const {
  if (!name.empty() && (name == m_served_file.generic_string() || name == m_served_file.filename().string())) {
    return m_served_file;
  }
  return {};
}

void server::on_read_request(const detail::read_request& packet, std::string_view datagram) {
  log_line(printed(read_request_log) + printed(packet));
  if (packet.mode != detail::mode::octet) {
    log_line(printed(bad_mode_log) + std::to_string(static_cast<int>(packet.mode)));
    reply_error(m_sender, not_defined, text::octet_only);
    return;
  }
  std::error_code fs_error;
  const std::filesystem::path path = path_for(packet.filename);
  if (path.empty() || !std::filesystem::is_regular_file(path, fs_error)) {
    // The answer names what was asked for, nothing of this computer's folders.
    log_line(printed(not_found_log) + detail::escaped(packet.filename));
    reply_error(m_sender, file_not_found, packet.filename + std::string(text::not_found_suffix));
    return;
  }
  if (packet.options.empty()) {
    m_block_size = default_block_size;
    m_timeout_s.reset();
  }
  const auto ack = negotiate(packet.options);
  const std::chrono::microseconds upper =
      m_timeout_s ? std::chrono::seconds(*m_timeout_s) : std::chrono::microseconds(m_timing.upper);
  m_transfer = std::make_unique<transfer>(
      m_sender, datagram,
      retransmission_timeout(m_timing.lower, upper, std::min<std::chrono::microseconds>(m_timing.initial, upper)));
  m_transfer->file.exceptions(std::ios::badbit);
  m_transfer->file.open(path, std::ios::binary);
  if (m_on_transfer) m_on_transfer(transfer_event::started, {});
  if (packet.options.empty()) {
    send_next_block();
    return;
  }
  m_transfer->packet = detail::generate_response(ack);
  send_current();
}

detail::option_ack server::negotiate(const detail::option_list& options) {
  detail::option_ack ack;
  for (const auto& [name, value] : options) {
    if (name == blksize_option) {
      const std::int64_t size = decimal_value(value);
      if (size >= min_block_size && size <= max_block_size) {
        m_block_size = size;
        ack.options.emplace_back(name, value);
      }
    } else if (name == tsize_option) {
      std::error_code fs_error;
      const auto size = std::filesystem::file_size(m_served_file, fs_error);
      if (!fs_error) ack.options.emplace_back(name, std::to_string(size));
    } else if (name == timeout_option) {
      const std::int64_t seconds = decimal_value(value);
      if (seconds >= min_timeout_s && seconds <= max_timeout_s) {
        m_timeout_s = seconds;
        ack.options.emplace_back(name, value);
      }
    }
  }
  return ack;
}

// Only the acknowledgement of the packet in flight moves the transfer on. A repeated one (of the
// block before) is a client whose timer ran out while our block was on its way: while our own
// timer repeats the block it is not sent again for it, or every later block would go out twice
// (the Sorcerer's Apprentice of RFC 1123). Once our sends are spent, the client's repeat is the
// only sign of it: the block goes out again, with a fresh count of sends. A number not yet sent is
// ignored.
void server::on_acknowledgment(std::uint16_t block) {
  transfer& t = *m_transfer;
  if (t.waiting_out && block == static_cast<std::uint16_t>(t.block - 1)) {
    send_again_for_client();
    return;
  }
  if (block != t.block) return;
  if (t.sends == 1) {
    t.timeout.sample(std::chrono::duration_cast<retransmission_timeout::duration>(clock::now() - t.sent_at));
  }
  if (t.data) ++t.blocks;
  if (t.last) {
    log_line(fmt::format(fmt::runtime(complete_log), endpoint_text(t.client), t.blocks));
    end_transfer(transfer_event::completed);
    return;
  }
  send_next_block();
}

void server::send_next_block() {
  transfer& t = *m_transfer;
  t.block = static_cast<std::uint16_t>(t.block + 1);
  m_data.block = t.block;
  m_data.data.resize(static_cast<std::size_t>(m_block_size));
  t.file.read(m_data.data.data(), static_cast<std::streamsize>(m_data.data.size()));
  m_data.data.resize(static_cast<std::size_t>(t.file.gcount()));
  t.last = !t.file.good();
  if (t.last) t.file.close();
  t.data = true;
  t.packet.clear();
  detail::append_response(t.packet, m_data);
  t.sends = 0;
  t.waiting_out = false;
  send_current();
}

void server::send_current() {
  transfer& t = *m_transfer;
  ++t.sends;
  t.sent_at = clock::now();
  send_to(t.client, t.packet);
  arm_timer(t.timeout.current());
}

void server::send_again_for_client() {
  m_transfer->sends = 0;
  m_transfer->waiting_out = false;
  send_current();
}

void server::arm_timer(std::chrono::microseconds wait) {
  const std::uint64_t generation = ++m_timer_generation;
  m_timer.expires_after(wait);
  m_timer.async_wait([this, generation](const boost::system::error_code& ec) {
    if (!ec) on_timer(generation);
  });
}

void server::on_timer(std::uint64_t generation) {
  if (generation != m_timer_generation || !m_transfer) return;
  transfer& t = *m_transfer;
  if (t.sends >= m_timing.sends) {
    if (!t.waiting_out) {
      t.waiting_out = true;
      arm_timer(m_timing.grace);
      return;
    }
    if (t.last) {
      log_line(fmt::format(fmt::runtime(last_unacknowledged_log), endpoint_text(t.client), t.block));
      end_transfer(transfer_event::completed);
      return;
    }
    fail(fmt::format(fmt::runtime(text::no_acknowledgement), endpoint_text(t.client), t.block, t.sends));
    return;
  }
  t.timeout.back_off();
  send_current();
}

void server::fail(const std::string& text) {
  log_line(printed(failure_log) + text);
  end_transfer(transfer_event::failed, text);
}

void server::end_transfer(transfer_event event, const std::string& failure) {
  m_transfer.reset();
  ++m_timer_generation;
  m_timer.cancel();
  if (m_on_transfer) m_on_transfer(event, failure);
}

void server::send_to(const udp::endpoint& to, const std::string& packet) {
  // A datagram send does not wait for the peer; a lost or refused one is what retransmission is for.
  boost::system::error_code ignored;
  m_socket.send_to(asio::buffer(packet), to, 0, ignored);
}

void server::reply_error(const udp::endpoint& to, std::uint16_t code, std::string_view message) {
  send_to(to, detail::generate_response(detail::error_response{code, std::string(message)}));
}

}  // namespace tftp
