// korvex-isolated-network COMMAND [ARG...]: runs COMMAND in a network namespace of its own whose
// only interface is loopback (brought up), so that nothing the command sends (a name look-up, a
// multicast question, a connection) leaves the machine, and a fixed loopback port is the command's
// alone. Every test binary runs under it.
//
// As root only the network namespace is new. Otherwise a user namespace that maps the caller to
// itself comes first, so the command keeps its user id and file permissions and holds no
// capabilities. Where no namespace can be made, the command does not run (status 125), unless
// KORVEX_ALLOW_SHARED_NETWORK=1 lets it run on the machine's network after a warning.
// Exit status: the command's; 125 without a namespace; 127 when the command cannot be started.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

constexpr int no_namespace_status = 125;
constexpr int not_started_status = 127;
constexpr const char* usage_text = "usage: korvex-isolated-network COMMAND [ARG...]\n";
constexpr const char* allow_variable = "KORVEX_ALLOW_SHARED_NETWORK";

bool write_file(const char* path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

// Leaves the machine's network namespace (and, without root, the user namespace). Empty on
// success, else what failed; on failure the process is still where it was.
std::string unshare_network(bool as_root) {
  const int flags = as_root ? CLONE_NEWNET : CLONE_NEWUSER | CLONE_NEWNET;
  if (::unshare(flags) != 0) return std::string("unshare: ") + std::strerror(errno);
  return {};
}

// An unprivileged process may map only its own ids, and its group only once setgroups is off.
std::string map_own_ids(uid_t uid, gid_t gid) {
  if (!write_file("/proc/self/setgroups", "deny") ||
      !write_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") ||
      !write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n")) {
    return "cannot map the user into its namespace";
  }
  return {};
}

std::string bring_loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  std::string failure;
  if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
    failure = std::string("reading the flags of lo: ") + std::strerror(errno);
  } else {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) failure = std::string("bringing lo up: ") + std::strerror(errno);
  }
  ::close(fd);
  return failure;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(usage_text, stderr);
    return no_namespace_status;
  }
  const bool as_root = ::geteuid() == 0;
  const auto uid = ::getuid();
  const auto gid = ::getgid();
  if (const std::string failure = unshare_network(as_root); !failure.empty()) {
    const char* allow = std::getenv(allow_variable);
    if (allow == nullptr || std::string(allow) != "1") {
      std::fprintf(stderr, "korvex-isolated-network: no network namespace of its own (%s); set %s=1 to run on the "
                   "machine's network\n", failure.c_str(), allow_variable);
      return no_namespace_status;
    }
    std::fprintf(stderr, "korvex-isolated-network: warning: %s; running on the machine's network\n", failure.c_str());
  } else {
    std::string setup = as_root ? std::string() : map_own_ids(uid, gid);
    if (setup.empty()) setup = bring_loopback_up();
    if (!setup.empty()) {
      std::fprintf(stderr, "korvex-isolated-network: %s\n", setup.c_str());
      return no_namespace_status;
    }
  }
  ::execvp(argv[1], argv + 1);
  std::fprintf(stderr, "korvex-isolated-network: cannot start %s: %s\n", argv[1], std::strerror(errno));
  return not_started_status;
}
