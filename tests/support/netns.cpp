/*
 * Builds a star of network namespaces by running the ip tool, and moves threads into such
 * namespaces. The constructor does not throw when a command fails: it stops there, keeps the
 * reason and leaves the network unavailable, and the destructor removes the namespaces made so
 * far. Commands enter a namespace through a prefix on their arguments, while code of this process
 * enters with setns(), which affects the calling thread alone. That is why work is either given a
 * thread of its own or bracketed by an object that returns the thread to its former namespace.
 */
#include "tests/support/netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "tests/support/child_process.hpp"

namespace test_support {
namespace {

constexpr auto command_limit = std::chrono::seconds(10);
constexpr const char* ip_program = "ip";

// Tells apart the networks of one process; the process id in the names tells apart the processes.
std::atomic<int> network_counter{0};

// IPv6 addresses of interfaces made later in the namespace are usable at once, instead of after
// the second or so of duplicate address detection.
std::vector<std::string> without_address_detection(const std::string& ns) {
  return {ip_program, "netns", "exec", ns, "sysctl", "-qw", "net.ipv6.conf.all.accept_dad=0",
          "net.ipv6.conf.default.accept_dad=0"};
}

}  // namespace

std::string NetnsNetwork::peer_address(int peer) { return fmt::format("10.213.{}.1", 7 + peer); }
std::string NetnsNetwork::query_address(int peer) { return fmt::format("10.213.{}.2", 7 + peer); }

std::vector<std::string> NetnsNetwork::command_in(const std::string& ns, std::vector<std::string> argv) {
  std::vector<std::string> full{ip_program, "netns", "exec", ns};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

// A status of -1 here can mean that the command outlasted command_limit. A failure replaces
// m_reason but leaves m_available alone, so a failed configure() does not make a finished network
// unavailable.
bool NetnsNetwork::run(const std::vector<std::string>& argv) {
  std::string output;
  const int status = run_command(argv, command_limit, &output);
  if (status != 0) {
    std::string text;
    for (const auto& arg : argv) text += arg + " ";
    m_reason = fmt::format("cannot build the test network: '{}' gave {}: {}", text, status, output);
    return false;
  }
  return true;
}

NetnsNetwork::NetnsNetwork(int peers) {
  if (::geteuid() != 0) {
    m_reason = "creating network namespaces needs root (CAP_NET_ADMIN); these tests never use the real interfaces";
    return;
  }
  const int id = network_counter++;
  const std::string base = fmt::format("korvex-mdns-{}-{}", ::getpid(), id);
  m_query = base + "-q";
  if (!run({ip_program, "netns", "add", m_query})) return;
  // Recorded only once it exists, so the destructor deletes just what was made, even after an
  // early return.
  m_created.push_back(m_query);
  if (!run(without_address_detection(m_query))) return;
  if (!run({ip_program, "-n", m_query, "link", "set", "lo", "up"})) return;
  for (int i = 0; i < peers; ++i) {
    const std::string peer = fmt::format("{}-p{}", base, i);
    if (!run({ip_program, "netns", "add", peer})) return;
    m_created.push_back(peer);
    m_peers.push_back(peer);
    if (!run(without_address_detection(peer))) return;
    // Interface names are at most 15 characters.
    const std::string query_side = fmt::format("kq{}x{}x{}", ::getpid() % 1000000, id % 100, i);
    // Process 1234567 with id 105 and peer 0 gives "kp234567x5x0", 12 characters. Six digits of
    // process id and two of id leave room for a peer number of up to three digits.
    const std::string peer_side = fmt::format("kp{}x{}x{}", ::getpid() % 1000000, id % 100, i);
    m_query_interfaces.push_back(query_side);
    m_peer_interfaces.push_back(peer_side);
    // The chain stops at the first failure, so m_reason names the command that broke it. The
    // multicast routes come after the links are up, since the kernel refuses a route over a link
    // that is down. The query side gets its route for peer 0 alone, because a second identical one
    // would be refused.
    const bool ok =
        run({ip_program, "-n", m_query, "link", "add", query_side, "type", "veth", "peer", "name", peer_side, "netns", peer}) &&
        run({ip_program, "-n", peer, "link", "set", "lo", "up"}) &&
        run({ip_program, "-n", m_query, "addr", "add", query_address(i) + "/24", "dev", query_side}) &&
        run({ip_program, "-n", peer, "addr", "add", peer_address(i) + "/24", "dev", peer_side}) &&
        run({ip_program, "-n", m_query, "link", "set", query_side, "up"}) &&
        run({ip_program, "-n", peer, "link", "set", peer_side, "up"}) &&
        run({ip_program, "-n", peer, "route", "add", "224.0.0.0/4", "dev", peer_side}) &&
        (i != 0 || run({ip_program, "-n", m_query, "route", "add", "224.0.0.0/4", "dev", query_side}));
    if (!ok) return;
  }
  m_available = true;
}

// The random number runs from 0 to 99, so 30 percent drops the values 0 to 29. A second call adds
// another rule instead of replacing the first: 50 and then 50 lose about 75 percent.
bool NetnsNetwork::lose_udp(const std::string& ns, int percent) {
  const auto nft = [&](std::vector<std::string> words) {
    // The words reach nft without a shell, so the braces and the semicolon need no quoting.
    words.insert(words.begin(), "nft");
    return run(command_in(ns, words));
  };
  return nft({"add", "table", "inet", "korvex_loss"}) &&
         nft({"add", "chain", "inet", "korvex_loss", "input", "{", "type", "filter", "hook", "input", "priority", "0", ";",
              "}"}) &&
         nft({"add", "rule", "inet", "korvex_loss", "input", "meta", "l4proto", "udp", "numgen", "random", "mod", "100",
              "<", std::to_string(percent), "drop"});
}

NetnsNetwork::~NetnsNetwork() {
  // Deleting a namespace removes its end of every veth pair, and with it the other end.
  for (auto it = m_created.rbegin(); it != m_created.rend(); ++it) {
    run_command({ip_program, "netns", "del", *it}, command_limit);
  }
}

namespace {

// Moves the calling thread into the namespace of the file.
void enter_namespace_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw std::runtime_error(fmt::format("cannot open {}: {}", path, std::strerror(errno)));
  }
  // CLONE_NEWNET makes the call fail if the file is some other kind of namespace.
  const int entered = ::setns(fd, CLONE_NEWNET);
  ::close(fd);
  if (entered != 0) {
    throw std::runtime_error(fmt::format("cannot enter {}: {}", path, std::strerror(errno)));
  }
}

}  // namespace

ThreadNamespace::ThreadNamespace(const std::string& ns) {
  // thread-self and not self, which would name the main thread's namespace. The open descriptor
  // also keeps the way back.
  m_home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (m_home < 0) {
    throw std::runtime_error(fmt::format("cannot open the thread's namespace: {}", std::strerror(errno)));
  }
  try {
    enter_namespace_file("/run/netns/" + ns);
  } catch (...) {
    ::close(m_home);
    // The destructor does not run for an object whose constructor throws, so the descriptor is
    // closed here.
    throw;
  }
}

ThreadNamespace::~ThreadNamespace() {
  // Acts on the calling thread, so the object must be destroyed on the thread that created it.
  if (::setns(m_home, CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "cannot return to the thread's namespace: %s\n", std::strerror(errno));
    std::abort();  // the rest of the process would talk to the wrong network
  }
  ::close(m_home);
}

// The worker ends inside the namespace, so nothing has to be switched back. An exception leaving a
// thread would terminate the process, so it is carried over and raised again after the join; a
// failure to enter takes the same path, and fn then never runs.
void NetnsNetwork::run_in_namespace(const std::string& ns, const std::function<void()>& fn) {
  std::exception_ptr failure;
  std::thread worker([&] {
    try {
      enter_namespace_file("/run/netns/" + ns);
      fn();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  worker.join();
  if (failure) {
    std::rethrow_exception(failure);
  }
}

}  // namespace test_support
