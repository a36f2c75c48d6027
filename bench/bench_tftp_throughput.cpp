// Our TFTP server against Debian's tftpd-hpa serving the same file.
// - Lossless, on loopback: curl fetches 16 MiB at block sizes 512 and 1432 from each. Lock-step TFTP
//   is bound by round trips, so both servers are measured the same way; the figure of interest is
//   the ratio (ours / tftpd-hpa), which should be at least 1.
// - Lossy: in a network namespace of its own (with a veth pair, since tftpd-hpa binds only to a
//   non-loopback address there) nftables drops 3 % of UDP datagrams, and a client that behaves as
//   a Dante module's (bench/module_tftp_client.hpp) fetches 1 MiB from each, the servers taking
//   turns. Ours should take at most half of tftpd-hpa's time. Needs root to make the namespace.
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <iterator>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <fmt/format.h>

#include "bench/module_tftp_client.hpp"
#include "flashers/dante/tftp_server.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/ports.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t file_size = 16u << 20;
constexpr int runs = 9;  // best of, the two servers taking turns so that both meet the same load

// Seconds for one curl fetch; negative when it failed.
double fetch_seconds(std::uint16_t port, int blksize, const std::filesystem::path& target) {
  std::filesystem::remove(target);
  const auto start = Clock::now();
  const int status = test_support::run_command(
      {"curl", "-sS", "--max-time", "300", "--tftp-blksize", std::to_string(blksize), "-o", target.string(),
       fmt::format("tftp://127.0.0.1:{}/image.bin", port)},
      310s);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (status != 0 || std::filesystem::file_size(target) != file_size) return -1;
  return seconds;
}

struct Best {
  double ours = -1;
  double theirs = -1;
};

Best best_of(std::uint16_t our_port, std::uint16_t their_port, int blksize, const std::filesystem::path& target) {
  Best best;
  const auto keep = [](double& best_so_far, double seconds) {
    best_so_far = best_so_far < 0 ? seconds : std::min(best_so_far, seconds);
  };
  for (int i = 0; i < runs; ++i) {
    const double mine = fetch_seconds(our_port, blksize, target);
    const double theirs = fetch_seconds(their_port, blksize, target);
    if (mine < 0 || theirs < 0) return {mine, theirs};
    keep(best.ours, mine);
    keep(best.theirs, theirs);
  }
  return best;
}

constexpr std::size_t lossy_size = 1u << 20;
constexpr int lossy_percent = 3;
constexpr int lossy_runs = 3;

// Seconds for one fetch by the module-like client; negative when it failed or got other bytes.
double module_seconds(const std::string& address, std::uint16_t port, const std::string& expected) {
  const auto start = Clock::now();
  const auto got = bench_tftp::module_fetch(address, port, "image.bin");
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return got && *got == expected ? seconds : -1;
}

// Both servers in a lossy namespace; 1 when a fetch failed.
int lossy_comparison(const std::filesystem::path& dir) {
  test_support::NetnsNetwork network(1);
  if (!network.available() || !network.lose_udp(network.query_namespace(), lossy_percent)) {
    fmt::print("lossy comparison skipped: {}\n", network.unavailable_reason());
    return 0;
  }
  const auto served = dir / "image.bin";
  std::filesystem::resize_file(served, lossy_size);
  std::ifstream in(served, std::ios::binary);
  const std::string expected{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const std::string address = test_support::NetnsNetwork::query_address(0);
  // The server thread and tftpd-hpa are born inside the namespace.
  const test_support::ThreadNamespace inside(network.query_namespace());
  boost::asio::io_context io;
  std::ofstream quiet("/dev/null");
  tftp::server ours(io, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address_v4(address), 0), served, quiet);
  ours.start();
  std::thread serving([&io] { io.run(); });
  const auto hpa_port = static_cast<std::uint16_t>(test_support::free_udp_port());
  test_support::ChildProcess hpa({"/usr/sbin/in.tftpd", "-L", "-a", fmt::format("{}:{}", address, hpa_port), "-s",
                                  dir.string()});
  std::this_thread::sleep_for(300ms);
  fmt::print("TFTP fetch of 1 MiB by a module-like client (repeats after 1 s of silence) at {} % UDP loss\n",
             lossy_percent);
  int status = 0;
  std::vector<double> mine, theirs;
  for (int i = 0; i < lossy_runs; ++i) {
    mine.push_back(module_seconds(address, ours.port(), expected));
    theirs.push_back(module_seconds(address, hpa_port, expected));
    fmt::print("run {}: ours {:6.2f} s   tftpd-hpa {:6.2f} s\n", i + 1, mine.back(), theirs.back());
    if (mine.back() < 0 || theirs.back() < 0) status = 1;
  }
  std::sort(mine.begin(), mine.end());
  std::sort(theirs.begin(), theirs.end());
  fmt::print("median: ours {:6.2f} s   tftpd-hpa {:6.2f} s   ours / tftpd-hpa {:.2f} (at most 0.5 wanted)\n",
             mine[lossy_runs / 2], theirs[lossy_runs / 2], mine[lossy_runs / 2] / theirs[lossy_runs / 2]);
  io.stop();
  serving.join();
  return status;
}

}  // namespace

int main() {
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("korvex-bench-tftp-{}", getpid());
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::all);
  const auto served = dir / "image.bin";
  {
    std::mt19937 generator(3);
    std::string bytes(file_size, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(generator());
    std::ofstream(served, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  std::filesystem::permissions(served, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                           std::filesystem::perms::group_read | std::filesystem::perms::others_read);
  const auto target = dir / "received.bin";

  boost::asio::io_context io;
  std::ofstream quiet("/dev/null");
  tftp::server ours(io, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0), served, quiet);
  ours.start();
  std::thread serving([&io] { io.run(); });

  const auto hpa_port = static_cast<std::uint16_t>(test_support::free_udp_port());
  test_support::ChildProcess hpa({"/usr/sbin/in.tftpd", "-L", "-a", fmt::format("127.0.0.1:{}", hpa_port), "-s",
                                  dir.string()});
  std::this_thread::sleep_for(300ms);

  int status = 0;
  fmt::print("TFTP fetch of {} MiB by curl on loopback (best of {})\n", file_size >> 20, runs);
  for (int blksize : {512, 1432}) {
    const auto [mine, theirs] = best_of(ours.port(), hpa_port, blksize, target);
    if (mine < 0 || theirs < 0) {
      fmt::print("blksize {:5}: fetch failed (ours {}, tftpd-hpa {})\n", blksize, mine, theirs);
      status = 1;
      continue;
    }
    const double mib = static_cast<double>(file_size) / (1 << 20);
    fmt::print("blksize {:5}: ours {:7.2f} MiB/s   tftpd-hpa {:7.2f} MiB/s   ratio {:.2f}\n", blksize, mib / mine,
               mib / theirs, theirs / mine);
  }
  io.stop();
  serving.join();
  hpa.signal(SIGTERM);
  hpa.wait_exit(5s);
  status |= lossy_comparison(dir);
  std::filesystem::remove_all(dir);
  return status;
}
