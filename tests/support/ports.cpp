/*
 * Finds ports by asking the kernel: a bind to port 0 makes it pick one, and getsockname reads the
 * number back. The socket is closed before the number is returned, so nothing reserves the port
 * and a caller must be ready to find it taken. Listening is looked up in the kernel's TCP table,
 * without connecting to the server.
 */
#include "tests/support/ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <fmt/format.h>

namespace test_support {
namespace {

// Binds a socket of the type to the address and port; the bound port, or -1.
int bound_port(int type, in_addr_t address, int port) {
  const int fd = ::socket(AF_INET, type, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_addr.s_addr = htonl(address);
  where.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t size = sizeof where;
  int result = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &size) == 0) {
    result = ntohs(where.sin_port);
  }
  ::close(fd);
  return result;
}

}  // namespace

int free_tcp_port() { return bound_port(SOCK_STREAM, INADDR_LOOPBACK, 0); }

int free_udp_port() { return bound_port(SOCK_DGRAM, INADDR_ANY, 0); }

// A failed bind gives -1, which equals no valid port.
bool udp_port_free(int port) { return bound_port(SOCK_DGRAM, INADDR_ANY, port) == port; }

bool tcp_port_listening(int port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  const std::string loopback = fmt::format("0100007F:{:04X}", port);
  const std::string any = fmt::format("00000000:{:04X}", port);
  while (std::getline(table, line)) {
    // "  sl  local_address rem_address   st ..." with st 0A for LISTEN
    if ((line.find(loopback) != std::string::npos || line.find(any) != std::string::npos) &&
        line.find(" 0A ") != std::string::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace test_support
