#include "devices/mdns/mdns_query_engine.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

namespace mdns {
namespace {

// Owns one socket descriptor.
class Socket {
 public:
  explicit Socket(int fd) : m_fd(fd) {}
  Socket(Socket&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)), m_ipv6(other.m_ipv6) {}
  Socket& operator=(Socket&&) = delete;
  ~Socket() {
    if (m_fd >= 0) {
      ::close(m_fd);
    }
  }
  int fd() const { return m_fd; }
  bool ipv6() const { return m_ipv6; }
  void set_ipv6(bool ipv6) { m_ipv6 = ipv6; }

 private:
  int m_fd;
  bool m_ipv6 = false;
};

template <typename T>
bool set_option(int fd, int level, int name, const T& value) {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

bool set_common_options(int fd) {
  const int on = 1;
  return set_option(fd, SOL_SOCKET, SO_REUSEADDR, on) && set_option(fd, SOL_SOCKET, SO_REUSEPORT, on);
}

bool make_non_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

std::optional<Socket> open_ipv4(const in_addr& interface_address) {
  Socket sock(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
  const int fd = sock.fd();
  if (fd < 0 || fd >= FD_SETSIZE || !set_common_options(fd)) {
    return std::nullopt;
  }
  const unsigned char ttl = 1;
  const unsigned char loop = 1;
  ip_mreq membership{};
  inet_pton(AF_INET, mdns_group_ipv4, &membership.imr_multiaddr);
  membership.imr_interface = interface_address;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = 0;
  if (!set_option(fd, IPPROTO_IP, IP_MULTICAST_TTL, ttl) || !set_option(fd, IPPROTO_IP, IP_MULTICAST_LOOP, loop) ||
      !set_option(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, membership) ||
      !set_option(fd, IPPROTO_IP, IP_MULTICAST_IF, interface_address) ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 || !make_non_blocking(fd)) {
    return std::nullopt;
  }
  return sock;
}

std::optional<Socket> open_ipv6() {
  Socket sock(::socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP));
  const int fd = sock.fd();
  if (fd < 0 || fd >= FD_SETSIZE || !set_common_options(fd)) {
    return std::nullopt;
  }
  sock.set_ipv6(true);
  const int hops = 1;
  const unsigned int loop = 1;
  const unsigned int default_interface = 0;
  ipv6_mreq membership{};
  inet_pton(AF_INET6, mdns_group_ipv6, &membership.ipv6mr_multiaddr);
  membership.ipv6mr_interface = 0;
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_addr = in6addr_any;
  any.sin6_port = 0;
  if (!set_option(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, hops) ||
      !set_option(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, loop) ||
      !set_option(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, membership) ||
      !set_option(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, default_interface) ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 || !make_non_blocking(fd)) {
    return std::nullopt;
  }
  return sock;
}

bool is_ipv4_loopback(const in_addr& address) { return ntohl(address.s_addr) == INADDR_LOOPBACK; }

bool is_ipv6_loopback(const in6_addr& address) {
  static const in6_addr mapped_loopback = [] {
    in6_addr a{};
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &a);
    return a;
  }();
  return IN6_IS_ADDR_LOOPBACK(&address) || std::memcmp(&address, &mapped_loopback, sizeof address) == 0;
}

std::string numeric_address(int family, const void* address) {
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (inet_ntop(family, address, text.data(), text.size()) == nullptr) {
    return {};
  }
  return text.data();
}

std::vector<Socket> open_sockets(const MdnsEventHandler& handler) {
  std::vector<Socket> sockets;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    handler(notice_event(text_no_interfaces));
    return sockets;
  }
  const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);
  for (const ifaddrs* entry = list; entry != nullptr && sockets.size() < max_sockets; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr) {
      continue;
    }
    if (entry->ifa_addr->sa_family == AF_INET) {
      const auto& address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
      if (is_ipv4_loopback(address)) {
        continue;
      }
      if (auto sock = open_ipv4(address)) {
        sockets.push_back(std::move(*sock));
        handler(notice_event(std::string(text_local_ipv4) + numeric_address(AF_INET, &address) + "\n"));
      }
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      const auto& address = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr;
      if (is_ipv6_loopback(address)) {
        continue;
      }
      if (auto sock = open_ipv6()) {
        sockets.push_back(std::move(*sock));
        handler(notice_event(std::string(text_local_ipv6) + numeric_address(AF_INET6, &address) + "\n"));
      }
    }
  }
  return sockets;
}

std::uint16_t port_of(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  }
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
  }
  return 0;
}

std::uint16_t local_port(int fd) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return 0;
  }
  return port_of(local);
}

void send_query(const Socket& sock, const std::string& service_type, const MdnsEventHandler& handler) {
  const auto query = build_ptr_query(service_type, local_port(sock.fd()) != mdns_port);
  int result = -1;
  int error = EINVAL;
  if (query) {
    sockaddr_storage group{};
    socklen_t group_length = 0;
    if (sock.ipv6()) {
      auto* group6 = reinterpret_cast<sockaddr_in6*>(&group);
      group6->sin6_family = AF_INET6;
      group6->sin6_port = htons(mdns_port);
      inet_pton(AF_INET6, mdns_group_ipv6, &group6->sin6_addr);
      group_length = sizeof *group6;
    } else {
      auto* group4 = reinterpret_cast<sockaddr_in*>(&group);
      group4->sin_family = AF_INET;
      group4->sin_port = htons(mdns_port);
      inet_pton(AF_INET, mdns_group_ipv4, &group4->sin_addr);
      group_length = sizeof *group4;
    }
    result = static_cast<int>(::sendto(sock.fd(), query->data(), query->size(), 0,
                                       reinterpret_cast<const sockaddr*>(&group), group_length));
    error = errno;
  }
  if (result < 0) {
    handler(notice_event(std::string(text_send_failed) + std::strerror(error) + "\n"));
  }
}

void read_datagram(const Socket& sock, const MdnsEventHandler& handler) {
  std::array<std::uint8_t, receive_buffer_size> buffer{};
  sockaddr_storage from{};
  socklen_t from_length = sizeof from;
  const ssize_t received =
      ::recvfrom(sock.fd(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_length);
  if (received < 0) {
    return;
  }
  const std::span<const std::uint8_t> message(buffer.data(), static_cast<std::size_t>(received));
  // RFC 6762 6: every response comes from port 5353; anything else is no answer to the query.
  if (port_of(from) != mdns_port || !is_dns_response(message)) {
    return;
  }
  std::array<char, NI_MAXHOST> host{};
  std::array<char, NI_MAXSERV> port{};
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&from), from_length, host.data(), host.size(), port.data(),
                    port.size(), NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return;
  }
  const std::string address = host.data();
  const std::string sender = sender_text(address, port.data(), from.ss_family == AF_INET6);
  for (const auto& record : decode_dns_records(message)) {
    for (const auto& event : record_events(sender, address, record)) {
      handler(event);
    }
  }
}

// Waits for answers until the network has been silent for the time-out, and at the latest until
// the deadline.
void read_replies(const std::vector<Socket>& sockets, std::chrono::milliseconds silence,
                  std::chrono::steady_clock::time_point deadline, const MdnsEventHandler& handler) {
  handler(notice_event(text_reading));
  while (true) {
    fd_set readable;
    FD_ZERO(&readable);
    int highest = -1;
    for (const auto& sock : sockets) {
      FD_SET(sock.fd(), &readable);
      highest = std::max(highest, sock.fd());
    }
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const auto wait_ms = std::clamp(left, std::chrono::milliseconds(0), silence).count();
    timeval wait{};
    wait.tv_sec = static_cast<time_t>(wait_ms / 1000);
    wait.tv_usec = static_cast<suseconds_t>((wait_ms % 1000) * 1000);
    if (::select(highest + 1, &readable, nullptr, nullptr, &wait) <= 0) {
      break;
    }
    for (const auto& sock : sockets) {
      if (FD_ISSET(sock.fd(), &readable)) {
        read_datagram(sock, handler);
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      break;
    }
  }
}

}  // namespace

std::optional<std::vector<std::uint8_t>> build_ptr_query(const std::string& service_type, bool unicast_response) {
  const auto name = encode_dns_name(service_type);
  if (!name || name->size() + dns_header_size + 4 > receive_buffer_size) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> message(dns_header_size, 0);
  message[5] = 1;  // one question; identifier, flags and the other counts stay 0
  message.insert(message.end(), name->begin(), name->end());
  const std::uint16_t qclass = dns_class_in | (unicast_response ? dns_unicast_response : 0);
  for (const std::uint16_t field : {dns_type_ptr, qclass}) {
    message.push_back(static_cast<std::uint8_t>(field >> 8));
    message.push_back(static_cast<std::uint8_t>(field & 0xFF));
  }
  return message;
}

void run_query(const std::string& service_type, int timeout_ms, const MdnsEventHandler& handler) {
  const auto silence = std::chrono::milliseconds(std::max(timeout_ms, 0));
  const auto deadline = std::chrono::steady_clock::now() + max_query_timeouts * silence;
  {
    const std::vector<Socket> sockets = open_sockets(handler);
    if (sockets.empty()) {
      handler(notice_event(std::string(text_no_sockets) + "\n"));
      throw std::runtime_error(text_no_sockets);
    }
    handler(notice_event(opened_line(sockets.size())));
    handler(notice_event(std::string(text_sending) + service_type + "\n"));
    for (const auto& sock : sockets) {
      send_query(sock, service_type, handler);
    }
    read_replies(sockets, silence, deadline, handler);
  }
  handler(notice_event(text_closed));
}

}  // namespace mdns
