#pragma once
// The private network of the mDNS tests: namespaces from tests/support/netns.hpp, real responders
// (python3-zeroconf) in the peer namespaces, and queries run in the query namespace.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/child_process.hpp"
#include "tests/support/netns.hpp"

namespace mdns_test {

inline constexpr const char* python = "/usr/bin/python3";
inline constexpr auto responder_start_limit = std::chrono::seconds(20);
// How long a query waits for answers: longer than the one second that a responder waits before it
// sends the same record again.
inline constexpr int answer_wait_ms = 1200;

// One announced service: {"instance", "type", "host", "port", "txt"}.
inline nlohmann::json service(const std::string& instance, const std::string& host, nlohmann::json txt) {
  return {{"instance", instance}, {"type", "_netaudio-cmc._udp.local."}, {"host", host}, {"port", 4440}, {"txt", std::move(txt)}};
}

// A fixture with `peers` peer namespaces; skips when namespaces cannot be made.
class MdnsNetworkTest : public ::testing::Test {
 protected:
  explicit MdnsNetworkTest(int peers = 1) : m_peers(peers) {}

  void SetUp() override {
    m_network = std::make_unique<test_support::NetnsNetwork>(m_peers);
    if (!m_network->available()) {
      GTEST_SKIP() << m_network->unavailable_reason();
    }
  }

  void TearDown() override {
    m_responders.clear();  // every process inside a namespace ends before the namespaces go
    m_network.reset();
  }

  // Starts a zeroconf responder for the services in the peer's namespace, bound to its address.
  void start_responder(int peer, const nlohmann::json& services) {
    start_responder(peer, services, test_support::NetnsNetwork::peer_address(peer));
  }

  // The same with the host's addresses given as a comma-separated list; an IPv6 address among them
  // makes the responder answer over IPv6 too (or only, when no IPv4 address is given).
  void start_responder(int peer, const nlohmann::json& services, const std::string& addresses) {
    auto child = std::make_unique<test_support::ChildProcess>(test_support::NetnsNetwork::command_in(
        m_network->peer_namespace(peer), {python, std::string(KORVEX_TEST_SUPPORT_DIR) + "/mdns_responder.py",
                                          addresses, services.dump()}));
    const auto ready = child->wait_for_line("READY", responder_start_limit);
    ASSERT_TRUE(ready.has_value()) << "responder did not start: " << child->stderr_text();
    m_responders.push_back(std::move(child));
  }

  // The IPv6 link-local address of the peer's end of its link.
  std::string peer_link_local(int peer) {
    return test_support::NetnsNetwork::run_in(m_network->peer_namespace(peer), [] {
      ifaddrs* list = nullptr;
      std::string found;
      if (::getifaddrs(&list) != 0) return found;
      for (const ifaddrs* entry = list; entry != nullptr && found.empty(); entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET6) continue;
        const auto& address = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr;
        if (!IN6_IS_ADDR_LINKLOCAL(&address)) continue;
        char text[INET6_ADDRSTRLEN] = {};
        found = inet_ntop(AF_INET6, &address, text, sizeof text);
      }
      ::freeifaddrs(list);
      return found;
    });
  }

  // Runs an "ip" command, failing the test when it does not work.
  void ip(std::vector<std::string> argv) {
    argv.insert(argv.begin(), "ip");
    ASSERT_TRUE(m_network->configure(argv)) << m_network->unavailable_reason();
  }

  template <typename F>
  auto in_query_namespace(F fn) {
    return test_support::NetnsNetwork::run_in(m_network->query_namespace(), fn);
  }

  template <typename F>
  auto in_peer_namespace(int peer, F fn) {
    return test_support::NetnsNetwork::run_in(m_network->peer_namespace(peer), fn);
  }

  int m_peers;
  std::unique_ptr<test_support::NetnsNetwork> m_network;
  std::vector<std::unique_ptr<test_support::ChildProcess>> m_responders;
};

}  // namespace mdns_test
