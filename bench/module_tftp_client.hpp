#pragma once
// A TFTP client that behaves as a Dante module's does: a read request without options, every
// block acknowledged, a repeated block acknowledged again, and its last packet repeated after 1 s
// of silence. Bounded: it gives up after 10 silent seconds in a row or 300 s in all.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace bench_tftp {

// The file's bytes, or nothing when the transfer failed.
inline std::optional<std::string> module_fetch(const std::string& address, std::uint16_t port, const std::string& name) {
  using clock = std::chrono::steady_clock;
  constexpr int silence_ms = 1000;
  constexpr int silences_in_a_row = 10;
  constexpr auto overall = std::chrono::seconds(300);
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &server.sin_addr);
  std::string last = std::string("\0\1", 2) + name + '\0' + "octet" + '\0';
  const auto send_last = [&](const sockaddr_in& to) {
    ::sendto(fd, last.data(), last.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  };
  send_last(server);
  sockaddr_in peer = server;  // the server's transfer port, once it answered
  std::string file;
  std::uint16_t expected = 1;
  int silences = 0;
  const auto start = clock::now();
  std::string buffer(65536, '\0');
  std::optional<std::string> result;
  while (clock::now() - start < overall) {
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, silence_ms) != 1) {
      if (++silences >= silences_in_a_row) break;
      send_last(peer);
      continue;
    }
    silences = 0;
    sockaddr_in from{};
    socklen_t from_size = sizeof from;
    const auto got = ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_size);
    if (got < 4 || buffer[1] != 3) break;  // not data: an error packet ends the transfer
    peer = from;
    const auto block = static_cast<std::uint16_t>((static_cast<unsigned char>(buffer[2]) << 8) |
                                                  static_cast<unsigned char>(buffer[3]));
    if (block == expected) {
      file.append(buffer.data() + 4, static_cast<std::size_t>(got - 4));
      last = std::string("\0\4", 2) + buffer[2] + buffer[3];
      send_last(peer);
      ++expected;
      if (got - 4 < 512) {
        result = file;
        break;
      }
    } else if (block == static_cast<std::uint16_t>(expected - 1)) {
      send_last(peer);  // our acknowledgement was lost
    }
  }
  ::close(fd);
  return result;
}

}  // namespace bench_tftp
