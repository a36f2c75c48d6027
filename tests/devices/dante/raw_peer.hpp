#pragma once
// A bare TCP peer on loopback that writes and reads exact bytes, for the telnet client's and the
// module session's tests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace dante_test {

class RawPeer {
 public:
  RawPeer() {
    m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(m_listener, 1);
    ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size);
    m_port = ntohs(address.sin_port);
  }
  ~RawPeer() {
    if (m_conn >= 0) ::close(m_conn);
    ::close(m_listener);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  std::string port() const { return std::to_string(m_port); }
  void accept() { m_conn = ::accept(m_listener, nullptr, nullptr); }
  void write(const std::string& bytes) {
    ASSERT_EQ(::send(m_conn, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }
  // Writes all the bytes unless the client has gone; false then.
  bool write_while_connected(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(m_conn, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Waits up to `limit` for the client to close the connection; true when it did.
  bool closed_within(std::chrono::milliseconds limit) {
    pollfd waiting{m_conn, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(limit.count())) != 1) return false;
    char byte = 0;
    return ::recv(m_conn, &byte, 1, MSG_PEEK) <= 0;
  }
  void close() {
    ::close(m_conn);
    m_conn = -1;
  }
  // Reads until count bytes arrived or a second passed.
  std::string read(std::size_t count) {
    std::string got;
    while (got.size() < count) {
      pollfd waiting{m_conn, POLLIN, 0};
      if (::poll(&waiting, 1, 1000) != 1) break;
      char buffer[256];
      const auto n = ::recv(m_conn, buffer, std::min(sizeof buffer, count - got.size()), 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  int m_listener = -1;
  int m_conn = -1;
  int m_port = 0;
};

}  // namespace dante_test
