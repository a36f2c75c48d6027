#pragma once
// A raw UDP peer for the mDNS tests: it waits in its namespace for the query on the mDNS port and
// answers the asker with a fixed list of datagrams, each after its delay and from its own source
// port (5353 unless the step names another). It sends nothing else, and each datagram of the list
// once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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

  // A UDP socket bound to the port on every address of the namespace; -1 when that fails.
  static int bound_socket(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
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
    const bool ok = fd >= 0 && ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) == 0;
    ready.set_value(ok);
    if (ok) {
      answer_one_query(fd);
    }
    if (fd >= 0) ::close(fd);
  }

  void answer_one_query(int fd) {
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, query_wait_ms) <= 0) {
      return;
    }
    std::uint8_t buffer[2048];
    sockaddr_in asker{};
    socklen_t length = sizeof asker;
    if (::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&asker), &length) < 0) {
      return;
    }
    for (const auto& step : m_steps) {
      std::this_thread::sleep_for(step.delay);
      const int from = step.from_port == mdns_port ? fd : bound_socket(step.from_port);
      ::sendto(from, step.message.data(), step.message.size(), 0, reinterpret_cast<sockaddr*>(&asker), length);
      if (from != fd && from >= 0) ::close(from);
    }
  }

  std::vector<ScriptStep> m_steps;
  std::promise<bool> m_ready;
  std::thread m_thread;
  bool m_listening = false;
};

}  // namespace mdns_test
