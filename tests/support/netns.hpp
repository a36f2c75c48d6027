#pragma once
// A private network for tests that send multicast or need a lossy link: a "query" namespace joined to one or more peer
// namespaces, each by its own veth pair. Peer i has 10.213.(7+i).1/24 and the query side
// 10.213.(7+i).2/24; these addresses exist only inside the namespaces. Loopback and the veths are
// up and 224.0.0.0/4 is routed over the (first) veth. IPv6 link-local addresses are usable at once
// (no duplicate address detection in these namespaces). Names carry the process id, so parallel test
// processes never meet. Everything is removed by the destructor.
//
// Creating namespaces needs root (CAP_NET_ADMIN); without it the network is unavailable and
// tests must skip with unavailable_reason() — nothing ever falls back to the real interfaces.
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace test_support {

// Moves the calling thread into a network namespace until destroyed, then back into the one it
// came from. Threads the caller starts meanwhile are born inside, and stay there.
class ThreadNamespace {
 public:
  explicit ThreadNamespace(const std::string& ns);
  ~ThreadNamespace();
  ThreadNamespace(const ThreadNamespace&) = delete;
  ThreadNamespace& operator=(const ThreadNamespace&) = delete;

 private:
  int m_home = -1;
};

class NetnsNetwork {
 public:
  explicit NetnsNetwork(int peers = 1);
  ~NetnsNetwork();
  NetnsNetwork(const NetnsNetwork&) = delete;
  NetnsNetwork& operator=(const NetnsNetwork&) = delete;

  bool available() const { return m_available; }
  const std::string& unavailable_reason() const { return m_reason; }

  int peer_count() const { return static_cast<int>(m_peers.size()); }
  const std::string& query_namespace() const { return m_query; }
  const std::string& peer_namespace(int peer) const { return m_peers.at(static_cast<std::size_t>(peer)); }
  static std::string peer_address(int peer);
  static std::string query_address(int peer);
  // The two ends of peer i's veth pair.
  const std::string& peer_interface(int peer) const { return m_peer_interfaces.at(static_cast<std::size_t>(peer)); }
  const std::string& query_interface(int peer) const { return m_query_interfaces.at(static_cast<std::size_t>(peer)); }

  // Runs one more set-up command (an "ip ..." argv, say "ip -n NS addr add ..."); false when it
  // fails, with unavailable_reason() saying why.
  bool configure(const std::vector<std::string>& argv) { return run(argv); }

  // Makes the namespace drop the given share of UDP datagrams at random, each datagram on its
  // own and in both directions (nftables, on the input hook, so a sender never sees an error).
  // False, with unavailable_reason(), when nft is missing or refuses.
  bool lose_udp(const std::string& ns, int percent);

  // The command prefixed so that it runs inside the namespace ("ip netns exec NAME ...").
  static std::vector<std::string> command_in(const std::string& ns, std::vector<std::string> argv);

  // Runs fn on a fresh thread that has entered the namespace, and returns its result; an exception
  // thrown by fn is raised again here. The calling thread never changes its namespace.
  template <typename F>
  static auto run_in(const std::string& ns, F fn) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    if constexpr (std::is_void_v<R>) {
      run_in_namespace(ns, fn);
    } else {
      std::optional<R> result;
      run_in_namespace(ns, [&] { result.emplace(fn()); });
      return std::move(*result);
    }
  }

 private:
  static void run_in_namespace(const std::string& ns, const std::function<void()>& fn);
  bool run(const std::vector<std::string>& argv);

  bool m_available = false;
  std::string m_reason;
  std::string m_query;
  std::vector<std::string> m_peers;
  std::vector<std::string> m_peer_interfaces;
  std::vector<std::string> m_query_interfaces;
  std::vector<std::string> m_created;
};

}  // namespace test_support
