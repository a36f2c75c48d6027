#include "flashers/dante/tftp_server.hpp"

#include <chrono>
#include <cstdlib>
#include <iomanip>
#include <sstream>
#include <utility>

#include <boost/asio/ip/address_v4.hpp>

namespace tftp {
namespace {

namespace asio = boost::asio;
using boost::asio::ip::udp;

constexpr std::string_view read_request_log = "INFO: Read request ";
constexpr std::string_view write_request_log = "NOT IMPLEMENTED: Write request ";
constexpr std::string_view spurious_ack_log = "INFO: SPURIOUS Acknowledgment ";
constexpr std::string_view bad_mode_log = "ERROR: transfer mode not supported : ";
constexpr std::string_view not_found_log = "ERROR: File not found ";
constexpr std::string_view not_found_as_log = " cannot be found as ";
constexpr std::string_view not_ack_after_oack_log =
    "ERROR: The request of the client sent after our option_ack isn't an ack : ";
constexpr std::string_view ack_timeout_log = "ERROR: Wating for block acknowledgment for block ";
constexpr std::string_view ack_timeout_end_log = " timed out.";
constexpr std::string_view not_ack_log = "ERROR: The request isn't an ack : ";
constexpr std::string_view unparsable_log = "ERROR: strange request which cannot be parsed of size ";
constexpr std::string_view unparsable_in_wait_log = ", waiting again for ack.";
constexpr std::string_view unparsable_listening_log = ", listening again.";
constexpr std::string_view receive_failed_log = "ERROR: receive failed, listening again: ";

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

}  // namespace

server::server(asio::io_context& io, const udp::endpoint& endpoint, std::filesystem::path served_file,
               std::ostream& log)
    : m_socket(io, endpoint.protocol()),
      m_served_file(std::move(served_file)),
      m_log(log),
      m_ack_timer(io) {
  m_socket.bind(endpoint);
}

std::uint16_t server::port() const { return m_socket.local_endpoint().port(); }

void server::start() { listen(); }

void server::log_line(std::string_view text) { m_log << text << std::endl; }

void server::listen() {
  m_socket.async_receive_from(asio::buffer(m_receive_buffer), m_peer,
                              [this](const auto& ec, std::size_t size) { on_request(ec, size); });
}

bool server::parse(std::size_t size, detail::request& packet) {
  try {
    packet = detail::parse_request(std::string_view(m_receive_buffer.data(), size), m_log);
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

// operation_aborted: the socket is cancelled or closed and the server winds down. Other receive
// errors (an ICMP "port unreachable" left by a vanished client) end the current exchange only.
bool server::receive_failed(const boost::system::error_code& ec) {
  if (!ec) return false;
  if (ec != asio::error::operation_aborted) {
    log_line(printed(receive_failed_log) + ec.message());
    m_file.reset();
    listen();
  }
  return true;
}

void server::on_request(const boost::system::error_code& ec, std::size_t size) {
  if (receive_failed(ec)) return;
  detail::request packet;
  if (!parse(size, packet)) {
    log_line(printed(unparsable_log) + std::to_string(size) + std::string(unparsable_listening_log));
    listen();
    return;
  }
  dispatch(packet);
}

void server::dispatch(const detail::request& packet) {
  if (const auto* rrq = boost::get<detail::read_request>(&packet)) {
    on_read_request(*rrq);
  } else if (const auto* wrq = boost::get<detail::write_request>(&packet)) {
    log_line(printed(write_request_log) + printed(*wrq));
    reply_error(illegal_operation, std::string(text::write_refused));
  } else {
    log_line(printed(spurious_ack_log) + printed(boost::get<detail::acknowledgment>(packet)));
    reply_error(illegal_operation, std::string(text::ack_without_transfer));
  }
}

std::filesystem::path server::path_for(const std::string& name) const {
  if (!name.empty() && (name == m_served_file.generic_string() || name == m_served_file.filename().string())) {
    return m_served_file;
  }
  return {};
}

void server::on_read_request(const detail::read_request& packet) {
  log_line(printed(read_request_log) + printed(packet));
  if (packet.mode != detail::mode::octet) {
    log_line(printed(bad_mode_log) + std::to_string(static_cast<int>(packet.mode)));
    reply_error(not_defined, std::string(text::octet_only));
    return;
  }
  std::error_code fs_error;
  const std::filesystem::path path = path_for(packet.filename);
  if (path.empty() || !std::filesystem::is_regular_file(path, fs_error)) {
    // Report the name where it would be looked up, without telling whether anything is there.
    const auto shown = path.empty() ? std::filesystem::current_path(fs_error) / packet.filename : path;
    std::ostringstream line;
    line << not_found_log << packet.filename << not_found_as_log << std::quoted(shown.string());
    log_line(line.str());
    reply_error(file_not_found, shown.generic_string() + std::string(text::not_found_suffix));
    return;
  }
  m_file = std::make_shared<std::ifstream>();
  m_file->exceptions(std::ios::badbit);
  m_file->open(path, std::ios::binary);
  if (packet.options.empty()) {
    m_block_size = default_block_size;
    send_block(1);
    return;
  }
  negotiate(packet.options);
}

void server::negotiate(const detail::option_list& options) {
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
  m_send_buffer = detail::generate_response(ack);
  m_socket.async_send_to(asio::buffer(m_send_buffer), m_peer, [this](const auto&, std::size_t) {
    m_socket.async_receive_from(asio::buffer(m_receive_buffer), m_peer,
                                [this](const auto& ec, std::size_t size) { on_option_answer(ec, size); });
  });
}

void server::on_option_answer(const boost::system::error_code& ec, std::size_t size) {
  if (receive_failed(ec)) return;
  detail::request packet;
  if (!parse(size, packet)) {
    // A client that rejects the options answers with an error packet; the transfer is over.
    log_line(printed(unparsable_log) + std::to_string(size) + std::string(unparsable_listening_log));
    m_file.reset();
    listen();
    return;
  }
  if (boost::get<detail::acknowledgment>(&packet) != nullptr) {
    send_block(1);
    return;
  }
  log_line(printed(not_ack_after_oack_log) +
           boost::apply_visitor([](const auto& p) { return printed(p); }, packet));
  m_file.reset();
  listen();
}

void server::send_block(std::uint16_t block) {
  m_data.block = block;
  m_data.data.resize(static_cast<std::size_t>(m_block_size));
  bool last = true;
  if (m_file) {
    m_file->read(m_data.data.data(), static_cast<std::streamsize>(m_data.data.size()));
    m_data.data.resize(static_cast<std::size_t>(m_file->gcount()));
    last = !m_file->good();
  } else {
    m_data.data.clear();
  }
  if (last) m_file.reset();
  m_send_buffer.clear();
  detail::append_response(m_send_buffer, m_data);
  // A datagram send does not wait for the peer; its result is not examined.
  boost::system::error_code ignored;
  m_socket.send_to(asio::buffer(m_send_buffer), m_peer, 0, ignored);
  await_ack(block, last);
}

// One timer serves all the acknowledgement waits of a transfer: each wait only moves the deadline,
// and the timer, when it fires early, sleeps again until the deadline of the current wait.
void server::await_ack(std::uint16_t block, bool last) {
  const std::uint64_t wait = ++m_wait;
  m_ack_block = block;
  m_waiting = true;
  m_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(m_timeout_s);
  if (!m_timer_armed) arm_ack_timer();
  m_socket.async_receive_from(asio::buffer(m_receive_buffer), m_peer,
                              [this, wait, block, last](const auto& ec, std::size_t size) {
                                if (wait != m_wait) {
                                  // The wait timed out; this receive was cancelled (or its datagram
                                  // came too late). Exactly one receive goes on: listening.
                                  if (m_listen_after_cancel && (!ec || ec == asio::error::operation_aborted)) {
                                    m_listen_after_cancel = false;
                                    listen();
                                  }
                                  return;
                                }
                                on_ack(ec, size, block, last);
                              });
}

void server::arm_ack_timer() {
  m_timer_armed = true;
  m_ack_timer.expires_at(m_deadline);
  m_ack_timer.async_wait([this](const boost::system::error_code& ec) {
    m_timer_armed = false;
    if (ec || !m_waiting) return;
    if (std::chrono::steady_clock::now() < m_deadline) {
      arm_ack_timer();
      return;
    }
    log_line(printed(ack_timeout_log) + std::to_string(m_ack_block) + std::string(ack_timeout_end_log));
    m_waiting = false;
    m_file.reset();
    ++m_wait;  // the pending receive belongs to no wait any more
    m_listen_after_cancel = true;
    m_socket.cancel();
  });
}

void server::on_ack(const boost::system::error_code& ec, std::size_t size, std::uint16_t block, bool last) {
  m_waiting = false;
  if (receive_failed(ec)) return;
  detail::request packet;
  if (!parse(size, packet)) {
    log_line(printed(unparsable_log) + std::to_string(size) + std::string(unparsable_in_wait_log));
    await_ack(block, last);
    return;
  }
  if (boost::get<detail::acknowledgment>(&packet) != nullptr) {
    if (last) {
      listen();
    } else {
      send_block(static_cast<std::uint16_t>(block + 1));
    }
    return;
  }
  log_line(printed(not_ack_log) + boost::apply_visitor([](const auto& p) { return printed(p); }, packet));
  m_file.reset();
  dispatch(packet);
}

void server::reply_error(std::uint16_t code, std::string message) {
  m_send_buffer = detail::generate_response(detail::error_response{code, std::move(message)});
  m_socket.async_send_to(asio::buffer(m_send_buffer), m_peer, [this](const auto&, std::size_t) { listen(); });
}

}  // namespace tftp
