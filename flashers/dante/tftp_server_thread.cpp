/*
 * Puts one TFTP server on its own thread and keeps its first failure for other threads to read.
 * The constructor binds the port, sets the handler and issues the first receive before the thread
 * begins, so a bind error reaches the caller. The failure text is shared under the mutex, while
 * the running transfer is asked for by posting to the server's thread.
 */
#include "flashers/dante/tftp_server_thread.hpp"

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <iostream>
#include <stdexcept>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

namespace tftp {
namespace {

constexpr auto answer_limit = std::chrono::seconds(1);

server make_server(boost::asio::io_context& io, std::uint16_t port, const std::filesystem::path& served_file,
                   const retransmission& timing) try {
  // A server can be neither copied nor moved, so it must be built in the return statement itself.
  return server(io, boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::any(), port), served_file, std::cout,
                timing);
} catch (const boost::system::system_error& error) {
  throw std::runtime_error(fmt::format(fmt::runtime(text::bind_failed), port, error.code().message()));
}

}  // namespace

server_thread::server_thread(std::uint16_t port, const std::filesystem::path& served_file, retransmission timing)
    : m_io(), m_server(make_server(m_io, port, served_file, timing)) {
  m_server.on_transfer([this](server::transfer_event event, const std::string& failure) { note(event, failure); });
  m_server.start();
  m_thread = std::thread([this] {
    try {
      m_io.run();
    } catch (const std::exception& error) {
      note(server::transfer_event::failed, fmt::format(fmt::runtime(text::server_stopped), error.what()));
    }
  });
}

server_thread::~server_thread() {
  m_io.stop();
  m_thread.join();
}

void server_thread::note(server::transfer_event event, const std::string& failure) {
  const std::lock_guard lock(m_mutex);
  if (event == server::transfer_event::failed && !m_failure) m_failure = failure;
}

std::optional<std::string> server_thread::failure() {
  {
    // Released before the wait below: note may need the mutex on the very thread that has to
    // answer.
    const std::lock_guard lock(m_mutex);
    if (m_failure) return m_failure;
  }
  // The server's state belongs to its thread: ask there. A thread that no longer runs handlers
  // (it ended with an error, which is then the failure) leaves the question unanswered.
  auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
  auto answered = answer->get_future();
  // The handler co-owns the promise, since it may run after this call has timed out and returned.
  boost::asio::post(m_io, [this, answer] { answer->set_value(m_server.unfinished()); });
  if (answered.wait_for(answer_limit) == std::future_status::ready) return answered.get();
  const std::lock_guard lock(m_mutex);
  return m_failure;
}

}  // namespace tftp
