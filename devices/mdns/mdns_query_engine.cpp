/*
 * Runs one query from start to end on the calling thread: it lists the links, opens and configures
 * the sockets, sends the question on each, then loops on select until silence or the deadline.
 * Progress and failures reach the handler as notices, and decoded records take the same path;
 * having no socket at all also raises an exception. The link list read at the start serves twice,
 * first to open sockets and later to judge where answers came from. Sockets are owned by objects,
 * so leaving early by an exception still closes them.
 */
#include "devices/mdns/mdns_query_engine.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

#include "devices/mdns/mdns_links.hpp"

namespace mdns {
namespace {

// Owns one socket descriptor of one family.
class Socket {
 public:
  // Takes the result of socket() unchecked; a failed call's -1 is held and never closed.
  Socket(int fd, bool ipv6) : m_fd(fd), m_ipv6(ipv6) {}
  // The source is left with -1, so its destructor does not close a descriptor that now belongs to
  // the new object. Growing the socket vector depends on this.
  Socket(Socket&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)), m_ipv6(other.m_ipv6) {}
  Socket& operator=(Socket&&) = delete;
  ~Socket() {
    if (m_fd >= 0) {
      ::close(m_fd);
    }
  }
  int fd() const { return m_fd; }
  bool ipv6() const { return m_ipv6; }

 private:
  int m_fd;
  bool m_ipv6;
};

template <typename T>
bool set_option(int fd, int level, int name, const T& value) {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

bool set_common_options(int fd) {
  const int on = 1;
  return set_option(fd, SOL_SOCKET, SO_REUSEADDR, on) && set_option(fd, SOL_SOCKET, SO_REUSEPORT, on);
}

// The present flags are read first so that adding O_NONBLOCK does not clear the others.
bool make_non_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// FD_SET on a descriptor of FD_SETSIZE or above would write outside the fd_set, so such a socket
// is refused before read_replies can use it.
bool usable(int fd) { return fd >= 0 && fd < FD_SETSIZE && set_common_options(fd); }

// Joins the group and sends on the link; receives with the arrival interface and destination.
std::optional<Socket> open_ipv4(const LocalLink& link) {
  Socket sock(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP), false);
  const int fd = sock.fd();
  if (!usable(fd)) {
    return std::nullopt;
  }
  // A TTL of 1 keeps the query from being forwarded by a router; loop lets responders on this same
  // host hear it too.
  const unsigned char ttl = 1;
  const unsigned char loop = 1;
  const int on = 1;
  ip_mreqn membership{};
  inet_pton(AF_INET, mdns_group_ipv4, &membership.imr_multiaddr);
  // Naming the interface by index rather than by address stays unambiguous when several interfaces
  // share an address.
  membership.imr_ifindex = static_cast<int>(link.index);
  ip_mreqn sending{};
  sending.imr_ifindex = static_cast<int>(link.index);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  // Port 0 lets the system pick a free port; send_query reads it back to decide on the
  // unicast-response bit.
  any.sin_port = 0;
  // The first failing step ends the chain, and the Socket destructor closes the half-configured
  // descriptor. IP_PKTINFO is essential: without it arrival_of finds no interface and
  // read_datagram drops whatever arrives.
  if (!set_option(fd, IPPROTO_IP, IP_MULTICAST_TTL, ttl) || !set_option(fd, IPPROTO_IP, IP_MULTICAST_LOOP, loop) ||
      !set_option(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, membership) ||
      !set_option(fd, IPPROTO_IP, IP_MULTICAST_IF, sending) || !set_option(fd, IPPROTO_IP, IP_PKTINFO, on) ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 || !make_non_blocking(fd)) {
    return std::nullopt;
  }
  return sock;
}

std::optional<Socket> open_ipv6(const LocalLink& link) {
  Socket sock(::socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP), true);
  const int fd = sock.fd();
  if (!usable(fd)) {
    return std::nullopt;
  }
  const int hops = 1;
  const unsigned int loop = 1;
  const int on = 1;
  const unsigned int interface = link.index;
  ipv6_mreq membership{};
  inet_pton(AF_INET6, mdns_group_ipv6, &membership.ipv6mr_multiaddr);
  membership.ipv6mr_interface = link.index;
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_addr = in6addr_any;
  any.sin6_port = 0;
  // IPV6_V6ONLY keeps IPv4 traffic off this socket, since IPv4 has a socket of its own.
  // IPV6_RECVPKTINFO supplies the arrival data that arrival_of looks for, as IP_PKTINFO does for
  // IPv4.
  if (!set_option(fd, IPPROTO_IPV6, IPV6_V6ONLY, on) || !set_option(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, hops) ||
      !set_option(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, loop) ||
      !set_option(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, membership) ||
      !set_option(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, interface) ||
      !set_option(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, on) ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 || !make_non_blocking(fd)) {
    return std::nullopt;
  }
  return sock;
}

// One socket per link and family, as long as fewer than max_sockets are open.
std::vector<Socket> open_sockets(const std::vector<LocalLink>& links, const MdnsEventHandler& handler) {
  std::vector<Socket> sockets;
  for (const LocalLink& link : links) {
    // The limit is tested before each socket, so a link can get its IPv4 socket as number 32 and
    // no IPv6 one.
    if (!link.first_ipv4.empty() && sockets.size() < max_sockets) {
      // A socket that cannot be opened is passed over without a notice, and the remaining links
      // are still tried.
      if (auto sock = open_ipv4(link)) {
        sockets.push_back(std::move(*sock));
        handler(notice_event(std::string(text_local_ipv4) + link.first_ipv4 + "\n"));
      }
    }
    if (!link.first_ipv6.empty() && sockets.size() < max_sockets) {
      if (auto sock = open_ipv6(link)) {
        sockets.push_back(std::move(*sock));
        handler(notice_event(std::string(text_local_ipv6) + link.first_ipv6 + "\n"));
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
  // 0 differs from mdns_port, so an address of another family cannot pass the port check.
  return 0;
}

std::uint16_t local_port(int fd) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    // On failure 0 also differs from mdns_port, so send_query asks for unicast answers, as it does
    // for an ordinary system-chosen port.
    return 0;
  }
  return port_of(local);
}

void send_query(const Socket& sock, const std::string& service_type, const MdnsEventHandler& handler) {
  const auto query = build_ptr_query(service_type, local_port(sock.fd()) != mdns_port);
  int result = -1;
  // Stays in place when no query could be built, so an unusable service type is reported as an
  // invalid argument through the same notice as a failed send.
  int error = EINVAL;
  if (query) {
    sockaddr_storage group{};
    socklen_t group_length = 0;
    if (sock.ipv6()) {
      auto* group6 = reinterpret_cast<sockaddr_in6*>(&group);
      group6->sin6_family = AF_INET6;
      group6->sin6_port = htons(mdns_port);
      // The address carries no scope id; the interface set by IPV6_MULTICAST_IF in open_ipv6
      // decides the link.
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
    // Saved at once, because building the notice may itself change errno.
    error = errno;
  }
  // A failed send is only reported: the other sockets are still used and replies are still
  // awaited.
  if (result < 0) {
    handler(notice_event(std::string(text_send_failed) + std::strerror(error) + "\n"));
  }
}

// Where a datagram arrived: the interface, and whether it was sent to the mDNS group.
struct Arrival {
  unsigned link = 0;
  bool to_group = false;
};

std::optional<Arrival> arrival_of(msghdr& header) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info{};
      // Copied out because the control data need not be aligned for this struct.
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      in_addr group{};
      inet_pton(AF_INET, mdns_group_ipv4, &group);
      // ipi_addr is the destination in the datagram's header, so comparing it with the group tells
      // multicast from unicast.
      return Arrival{static_cast<unsigned>(info.ipi_ifindex), info.ipi_addr.s_addr == group.s_addr};
    }
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      in6_addr group{};
      inet_pton(AF_INET6, mdns_group_ipv6, &group);
      return Arrival{info.ipi6_ifindex, std::memcmp(&info.ipi6_addr, &group, sizeof group) == 0};
    }
  }
  // Without packet information the arrival link is unknown, and the caller drops the datagram.
  return std::nullopt;
}

// RFC 6762 11: an answer sent to the group is from the link by definition; a unicast one must
// come from an address on the link it arrived on.
bool from_local_link(const std::vector<LocalLink>& links, const Arrival& arrival, const sockaddr_storage& from) {
  if (arrival.to_group) {
    return true;
  }
  const auto link = std::find_if(links.begin(), links.end(), [&](const LocalLink& l) { return l.index == arrival.link; });
  // An interface that was not in the list at the start has no known prefixes, so its unicast
  // answers are refused.
  if (link == links.end()) {
    return false;
  }
  if (from.ss_family == AF_INET) {
    const auto& address = reinterpret_cast<const sockaddr_in*>(&from)->sin_addr;
    return is_on_link(link->prefixes, AF_INET, {reinterpret_cast<const std::uint8_t*>(&address), 4});
  }
  // Only IPv6 is left here, as read_datagram has already turned away other families.
  const auto& address = reinterpret_cast<const sockaddr_in6*>(&from)->sin6_addr;
  return is_on_link(link->prefixes, AF_INET6, {reinterpret_cast<const std::uint8_t*>(&address), 16});
}

// Reads one datagram into the buffer and reports its records, when it is a whole response from
// the mDNS port of a host on the link.
void read_datagram(const Socket& sock, const std::vector<LocalLink>& links, std::vector<std::uint8_t>& buffer,
                   const MdnsEventHandler& handler) {
  sockaddr_storage from{};
  iovec data{buffer.data(), buffer.size()};
  // CMSG_FIRSTHDR reads headers straight from this array, so it needs their alignment.
  alignas(cmsghdr) std::array<char, 256> control{};
  msghdr header{};
  header.msg_name = &from;
  header.msg_namelen = sizeof from;
  header.msg_iov = &data;
  header.msg_iovlen = 1;
  header.msg_control = control.data();
  header.msg_controllen = control.size();
  const ssize_t received = ::recvmsg(sock.fd(), &header, 0);
  // MSG_CTRUNC counts as well, since cut control data may have lost the arrival interface. A
  // negative result includes the case where select reported data but none could be read; the
  // non-blocking socket then returns instead of stalling past the deadline.
  if (received < 0 || (header.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) {
    return;  // a cut answer could end in the middle of a record set
  }
  const std::span<const std::uint8_t> message(buffer.data(), static_cast<std::size_t>(received));
  // RFC 6762 6: every response comes from port 5353; anything else is no answer to the query.
  if ((from.ss_family != AF_INET && from.ss_family != AF_INET6) || port_of(from) != mdns_port ||
      !is_dns_response(message)) {
    return;
  }
  const auto arrival = arrival_of(header);
  if (!arrival || !from_local_link(links, *arrival, from)) {
    return;
  }
  std::array<char, NI_MAXHOST> host{};
  std::array<char, NI_MAXSERV> port{};
  // The numeric flags avoid a name lookup, which could block. recvmsg has set msg_namelen to the
  // real length of the sender's address.
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&from), header.msg_namelen, host.data(), host.size(),
                    port.data(), port.size(), NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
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
void read_replies(const std::vector<Socket>& sockets, const std::vector<LocalLink>& links, QueryTimes times,
                  std::chrono::steady_clock::time_point deadline, const MdnsEventHandler& handler) {
  handler(notice_event(text_reading));
  // One more byte than the largest answer, so that the kernel reports anything longer as cut.
  std::vector<std::uint8_t> buffer(receive_buffer_size + 1);
  while (true) {
    // select overwrites the set with the ready descriptors, so it is rebuilt for each round.
    fd_set readable;
    FD_ZERO(&readable);
    int highest = -1;
    for (const auto& sock : sockets) {
      FD_SET(sock.fd(), &readable);
      highest = std::max(highest, sock.fd());
    }
    // Rounded up, so that a last 0.4 ms becomes a 1 ms wait and not a poll that ends the query
    // early.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // With a silence of 1500 ms and 800 ms left the wait is 800 ms; with 5000 ms left it is 1500
    // ms. Past the deadline the negative rest becomes 0. The clamp needs a silence of at least 0,
    // which query_times ensures.
    const auto wait_ms = std::clamp(left, std::chrono::milliseconds(0), times.silence).count();
    timeval wait{};
    // 1500 ms is split into 1 s and 500000 µs.
    wait.tv_sec = static_cast<time_t>(wait_ms / 1000);
    wait.tv_usec = static_cast<suseconds_t>((wait_ms % 1000) * 1000);
    // 0 means the whole wait passed in silence; an error ends the reading too.
    if (::select(highest + 1, &readable, nullptr, nullptr, &wait) <= 0) {
      break;
    }
    for (const auto& sock : sockets) {
      if (FD_ISSET(sock.fd(), &readable)) {
        read_datagram(sock, links, buffer, handler);
      }
    }
    // Needed besides the shortened wait: once the time is up, select with a wait of 0 still
    // reports queued datagrams, so steady traffic would keep the loop running.
    if (std::chrono::steady_clock::now() >= deadline) {
      break;
    }
  }
}

}  // namespace

std::optional<std::vector<std::uint8_t>> build_ptr_query(const std::string& service_type, bool unicast_response) {
  const auto name = encode_dns_name(service_type);
  // The 4 bytes are the type and class fields that follow the name.
  if (!name || name->size() + dns_header_size + 4 > max_query_size) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> message(dns_header_size, 0);
  // Byte 5 is the low byte of the big-endian question count in bytes 4 and 5.
  message[5] = 1;  // one question; identifier, flags and the other counts stay 0
  message.insert(message.end(), name->begin(), name->end());
  // The unicast-response flag shares the 16-bit class field, so it is combined with the class by
  // OR.
  const std::uint16_t qclass = dns_class_in | (unicast_response ? dns_unicast_response : 0);
  // Each field goes out high byte first, type before class: PTR, type 12, becomes 0, 12.
  for (const std::uint16_t field : {dns_type_ptr, qclass}) {
    message.push_back(static_cast<std::uint8_t>(field >> 8));
    message.push_back(static_cast<std::uint8_t>(field & 0xFF));
  }
  return message;
}

QueryTimes query_times(int timeout_ms) {
  // 2000 gives a silence of 2000 ms and a total of 8000 ms; 20000 gives 15000 and 60000; -5 gives
  // 0 and 0, which leaves a single poll for answers.
  const auto silence = std::clamp(std::chrono::milliseconds(timeout_ms), std::chrono::milliseconds(0), max_silence);
  return {silence, max_query_timeouts * silence};
}

void run_query(const std::string& service_type, int timeout_ms, const MdnsEventHandler& handler) {
  const QueryTimes times = query_times(timeout_ms);
  // Taken before the interfaces are listed, so opening sockets and sending count towards the
  // total.
  const auto deadline = std::chrono::steady_clock::now() + times.total;
  const auto listed = local_links();
  if (!listed) {
    handler(notice_event(text_no_interfaces));
  }
  // An unreadable list is treated as an empty one, so its notice is followed by the no-sockets
  // notice and the exception.
  const std::vector<LocalLink> links = listed.value_or(std::vector<LocalLink>{});
  {
    // The enclosing block closes the sockets before the closing notice is sent.
    const std::vector<Socket> sockets = open_sockets(links, handler);
    if (sockets.empty()) {
      handler(notice_event(std::string(text_no_sockets) + "\n"));
      throw std::runtime_error(text_no_sockets);
    }
    handler(notice_event(opened_line(sockets.size())));
    handler(notice_event(std::string(text_sending) + service_type + "\n"));
    for (const auto& sock : sockets) {
      send_query(sock, service_type, handler);
    }
    read_replies(sockets, links, times, deadline, handler);
  }
  handler(notice_event(text_closed));
}

}  // namespace mdns
