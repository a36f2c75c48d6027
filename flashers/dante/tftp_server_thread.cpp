#include "flashers/dante/tftp_server_thread.hpp"

#include <exception>
#include <iostream>
#include <stdexcept>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

namespace tftp {
namespace {

server make_server(boost::asio::io_context& io, std::uint16_t port, const std::filesystem::path& served_file,
                   const retransmission& timing) try {
  return server(io, boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::any(), port), served_file, std::cout,
                timing);
} catch (const boost::system::system_error& error) {
  throw std::runtime_error(fmt::format(fmt::runtime(text::bind_failed), port, error.code().message()));
}

}  // namespace

server_thread::server_thread(std::uint16_t port, const std::filesystem::path& served_file, retransmission timing)
    : m_timing(timing), m_io(), m_server(make_server(m_io, port, served_file, timing)) {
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
  {
    const std::lock_guard lock(m_mutex);
    m_running = event == server::transfer_event::started;
    if (event == server::transfer_event::failed && !m_failure) m_failure = failure;
  }
  m_changed.notify_all();
}

std::optional<std::string> server_thread::failure(std::chrono::milliseconds settle) const {
  std::unique_lock lock(m_mutex);
  m_changed.wait_for(lock, settle, [this] { return !m_running; });
  return m_failure;
}

std::chrono::milliseconds server_thread::give_up_time() const { return m_timing.upper * m_timing.sends; }

}  // namespace tftp
