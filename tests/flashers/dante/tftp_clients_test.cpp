// The server against the TFTP clients of the distribution, compared by MD5.
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/flashers/dante/tftp_rig.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/netns.hpp"

namespace {

using tftp_test::ServerRig;
using tftp_test::TempDir;
using tftp_test::write_pattern_file;
using namespace std::chrono_literals;

enum class Client { curl, atftp, tftp_hpa };

struct ClientCase {
  std::string name;
  Client client;
  std::size_t size;
  int blksize;  // 0: the client's default
  bool by_absolute_path;
  int loss_percent = 0;  // UDP datagrams dropped at random, in a network namespace of the test's own
};
void PrintTo(const ClientCase& c, std::ostream* out) { *out << c.name; }

std::vector<std::string> command(const ClientCase& c, std::uint16_t port, const std::string& remote,
                                 const std::string& local) {
  switch (c.client) {
    case Client::curl: {
      std::vector<std::string> argv{"curl", "-sS", "--max-time", "120", "-o", local};
      if (c.blksize) argv.insert(argv.end(), {"--tftp-blksize", std::to_string(c.blksize)});
      // curl refuses an option acknowledgement with tsize 0, so an empty file goes without options.
      if (c.size == 0) argv.push_back("--tftp-no-options");
      argv.push_back(fmt::format("tftp://127.0.0.1:{}/{}", port, remote));
      return argv;
    }
    case Client::atftp: {
      // atftp gives up on a repeated option acknowledgement (its acknowledgement of the first was
      // lost): on a lossy network it asks without options and repeats after 1 s of silence.
      if (c.loss_percent > 0) {
        return {"atftp", "--get", "-r", remote, "-l", local, "--tftp-timeout", "1", "127.0.0.1", std::to_string(port)};
      }
      std::vector<std::string> argv{"atftp", "--get", "-r", remote, "-l", local, "--option", "tsize 0",
                                    "--option", "timeout 2"};
      if (c.blksize) argv.insert(argv.end(), {"--option", fmt::format("blksize {}", c.blksize)});
      argv.insert(argv.end(), {"127.0.0.1", std::to_string(port)});
      return argv;
    }
    case Client::tftp_hpa:
      return {"tftp", "-m", "binary", "127.0.0.1", std::to_string(port), "-c", "get", remote, local};
  }
  return {};
}

class TftpClients : public testing::TestWithParam<ClientCase> {};

TEST_P(TftpClients, FetchTheServedFileUnchanged) {
  const auto& c = GetParam();
  std::optional<test_support::NetnsNetwork> network;
  std::optional<test_support::ThreadNamespace> inside;
  if (c.loss_percent > 0) {
    network.emplace(0);
    if (!network->available() || !network->lose_udp(network->query_namespace(), c.loss_percent)) {
      GTEST_SKIP() << network->unavailable_reason();
    }
    inside.emplace(network->query_namespace());  // the server thread and the client are born inside
  }
  TempDir dir;
  const auto served = dir.path() / "module.dnt";
  const auto received = dir.path() / "received.dnt";
  write_pattern_file(served, c.size, static_cast<unsigned>(c.size));
  ServerRig server(served);
  const std::string remote = c.by_absolute_path ? served.string() : "module.dnt";
  std::string output;
  const int status = test_support::run_command(command(c, server.port(), remote, received.string()), 180s, &output);
  EXPECT_EQ(status, 0) << output << server.stop_and_log();
  EXPECT_EQ(md5_of_file(received), md5_of_file(served));
  EXPECT_EQ(std::filesystem::file_size(received), c.size);
}

std::vector<ClientCase> client_cases() {
  std::vector<ClientCase> cases;
  const std::pair<Client, const char*> clients[] = {
      {Client::curl, "Curl"}, {Client::atftp, "Atftp"}, {Client::tftp_hpa, "TftpHpa"}};
  for (const auto& [client, label] : clients) {
    for (std::size_t size : {0, 511, 512, 1000, 1024, 1 << 20}) {
      for (int blksize : {512, 1432}) {
        if (client == Client::tftp_hpa && blksize != 512) continue;  // it asks for no options
        const bool absolute = client == Client::atftp;
        cases.push_back({fmt::format("{}{}Bytes{}", label, size, blksize), client, size,
                         client == Client::tftp_hpa ? 0 : blksize, absolute});
      }
    }
  }
  // More than 65535 blocks: the block number wraps to 0.
  cases.push_back({"CurlAcrossBlockWrap", Client::curl, 8u * 70000u + 3u, 8, false});
  // A lossy network: every lost datagram is made good by a repeat, of ours or of the client.
  for (const auto& [client, label] : clients) {
    for (int loss : {3, 10}) {
      cases.push_back({fmt::format("{}1MiBAt{}PercentLoss", label, loss), client, 1u << 20, 0, client == Client::atftp,
                       loss});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Peers, TftpClients, testing::ValuesIn(client_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
