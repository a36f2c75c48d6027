#pragma once
// A raw UDP peer for the mDNS tests: it waits in its namespace for the query on the mDNS port and
// answers the asker with a fixed list of datagrams, each after its delay and from its own source
// port (5353 unless the step names another) and source address (the peer's unless the step names
// another). Steps marked ipv6 answer the IPv6 query from the peer's link-local address; the peer
// then waits for the query of both families. It sends nothing else, and each datagram of the list
// once.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/devices/mdns/mdns_test_packets.hpp"
#include "tests/support/netns.hpp"

namespace mdns_test {

inline constexpr std::uint16_t mdns_port = 5353;

struct ScriptStep {
  std::chrono::milliseconds delay;
  Bytes message;
  std::uint16_t from_port = mdns_port;
  std::string from_address = {};  // IPv4 source other than the peer's own
  bool ipv6 = false;
};

class ScriptedPeer {
 public:
  // Starts listening in the namespace on the address; returns once the socket is ready.
  ScriptedPeer(const std::string& ns, const std::string& address, std::vector<ScriptStep> steps)
      : m_steps(std::move(steps)) {
    auto ready_future = m_ready.get_future();
    m_thread = std::thread([this, ns, address] {
      test_support::NetnsNetwork::run_in(ns, [&] { serve(address, m_ready); });
    });
    m_listening = ready_future.get();
  }
  ~ScriptedPeer() { m_thread.join(); }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  bool listening() const { return m_listening; }

 private:
  static constexpr int query_wait_ms = 10000;

  // A UDP socket bound to the port on the address (every address of the namespace when empty);
  // -1 when that fails.
  static int bound_socket(std::uint16_t port, const std::string& address = {}) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (!address.empty()) inet_pton(AF_INET, address.c_str(), &local.sin_addr);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // An IPv6 socket on the mDNS port that has joined the group on the namespace's first link.
  static int bound_socket6() {
    const int fd = ::socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    local.sin6_port = htons(mdns_port);
    local.sin6_addr = in6addr_any;
    ipv6_mreq membership{};
    inet_pton(AF_INET6, "ff02::fb", &membership.ipv6mr_multiaddr);
    if (struct if_nameindex* names = ::if_nameindex()) {
      for (const struct if_nameindex* n = names; n->if_index != 0; ++n) {
        if (std::string(n->if_name) != "lo") {
          membership.ipv6mr_interface = n->if_index;
          break;
        }
      }
      ::if_freenameindex(names);
    }
    if (fd >= 0 && (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
                    ::setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &membership, sizeof membership) != 0)) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  void serve(const std::string& address, std::promise<bool>& ready) {
    const int fd = bound_socket(mdns_port);
    ip_mreq membership{};
    inet_pton(AF_INET, "224.0.0.251", &membership.imr_multiaddr);
    inet_pton(AF_INET, address.c_str(), &membership.imr_interface);
    const bool want6 = std::any_of(m_steps.begin(), m_steps.end(), [](const ScriptStep& step) { return step.ipv6; });
    const int fd6 = want6 ? bound_socket6() : -1;
    const bool ok = fd >= 0 && ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) == 0 &&
                    (!want6 || fd6 >= 0);
    ready.set_value(ok);
    if (ok) {
      answer_queries(fd, fd6);
    }
    if (fd >= 0) ::close(fd);
    if (fd6 >= 0) ::close(fd6);
  }

  // Waits for the query of each family in use, then plays the steps.
  void answer_queries(int fd, int fd6) {
    sockaddr_storage asker{};
    socklen_t asker_length = 0;
    sockaddr_storage asker6{};
    socklen_t asker6_length = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(query_wait_ms);
    while (asker_length == 0 || (fd6 >= 0 && asker6_length == 0)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
      pollfd wait[2] = {{fd, POLLIN, 0}, {fd6, POLLIN, 0}};
      if (left.count() <= 0 || ::poll(wait, fd6 >= 0 ? 2 : 1, static_cast<int>(left.count())) <= 0) {
        return;
      }
      std::uint8_t buffer[2048];
      for (int i = 0; i < 2; ++i) {
        if ((wait[i].revents & POLLIN) == 0) continue;
        sockaddr_storage& from = i == 0 ? asker : asker6;
        socklen_t& length = i == 0 ? asker_length : asker6_length;
        length = sizeof from;
        if (::recvfrom(wait[i].fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length) < 0) {
          length = 0;
        }
      }
    }
    for (const auto& step : m_steps) {
      std::this_thread::sleep_for(step.delay);
      if (step.ipv6) {
        ::sendto(fd6, step.message.data(), step.message.size(), 0, reinterpret_cast<sockaddr*>(&asker6), asker6_length);
        continue;
      }
      const bool own = step.from_port == mdns_port && step.from_address.empty();
      const int from = own ? fd : bound_socket(step.from_port, step.from_address);
      ::sendto(from, step.message.data(), step.message.size(), 0, reinterpret_cast<sockaddr*>(&asker), asker_length);
      if (from != fd && from >= 0) ::close(from);
    }
  }

  std::vector<ScriptStep> m_steps;
  std::promise<bool> m_ready;
  std::thread m_thread;
  bool m_listening = false;
};

}  // namespace mdns_test
