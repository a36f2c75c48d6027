// The "external" model: the interface's bytes go raw to a Unix stream socket and the peer's bytes
// come back raw. The peer here is a few lines of socket code in the test.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <ftdi.h>
#include <gtest/gtest.h>

#include "sim/sim.hpp"
#include "sim_client.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using sim_test::Client;

// Listens on a fresh socket path, takes one connection and answers every byte it receives with
// transform(byte).
class Peer {
 public:
  explicit Peer(std::function<std::uint8_t(std::uint8_t)> transform) : m_transform(std::move(transform)) {
    char dir[] = "/tmp/korvex-sim-peer-XXXXXX";
    m_dir = ::mkdtemp(dir);
    m_path = m_dir + "/device.sock";
    m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, m_path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(m_listener, 1), 0);
    m_thread = std::thread([this] { serve(); });
  }

  ~Peer() {
    m_stop = true;
    m_thread.join();
    ::close(m_listener);
    ::unlink(m_path.c_str());
    ::rmdir(m_dir.c_str());
  }

  const std::string& path() const { return m_path; }
  std::string received() const {
    std::lock_guard lock(m_mutex);
    return m_received;
  }

 private:
  bool wait_readable(int fd) {
    while (!m_stop) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  void serve() {
    if (!wait_readable(m_listener)) return;
    const int fd = ::accept(m_listener, nullptr, nullptr);
    if (fd < 0) return;
    std::uint8_t buffer[256];
    while (wait_readable(fd)) {
      const auto got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      {
        std::lock_guard lock(m_mutex);
        m_received.append(reinterpret_cast<char*>(buffer), static_cast<std::size_t>(got));
      }
      for (ssize_t i = 0; i < got; ++i) buffer[i] = m_transform(buffer[i]);
      ::send(fd, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL);
    }
    ::close(fd);
  }

  std::function<std::uint8_t(std::uint8_t)> m_transform;
  std::string m_dir;
  std::string m_path;
  int m_listener = -1;
  std::atomic<bool> m_stop{false};
  mutable std::mutex m_mutex;
  std::string m_received;
  std::thread m_thread;
};

json external_on_a(const std::string& socket_path) {
  return {{"timing", false},
          {"chips", json::array({{{"vid", "0x0403"}, {"pid", "0x6010"}, {"bus", 1}, {"ports", {2, 3}},
                                  {"interfaces", {{"A", {{"model", "external"}, {"socket", socket_path}}}}}}})}};
}

TEST(SimExternal, UartBytesGoToThePeerAndItsAnswersComeBackRaw) {
  Peer peer([](std::uint8_t b) { return static_cast<std::uint8_t>(b ^ 0x20); });
  sim::load_scenario(external_on_a(peer.path()));
  Client client;
  ASSERT_EQ(client.open("1-2.3"), 0);
  client.set_board_line();
  const std::string sent("hello\x00\xff", 7);
  ASSERT_EQ(client.write(sent), 7);
  EXPECT_EQ(client.read_until(std::string("HELLO\x20\xdf", 7), 2000ms), std::string("HELLO\x20\xdf", 7));
  EXPECT_EQ(peer.received(), sent);
  EXPECT_EQ(sim::report()["chips"][0]["interfaces"]["A"]["device"]["bytes_sent"], 7);
}

TEST(SimExternal, SynchronousBitBangSamplesAreAnsweredOneForOne) {
  // The peer drives the input pins D4..D7 with the low nibble it was sent.
  Peer peer([](std::uint8_t b) { return static_cast<std::uint8_t>((b & 0x0F) << 4); });
  sim::load_scenario(external_on_a(peer.path()));
  Client client;
  ASSERT_EQ(client.open("1-2.3"), 0);
  ASSERT_EQ(ftdi_set_bitmode(client.ctx(), 0x0F, BITMODE_SYNCBB), 0);
  const unsigned char samples[3] = {0x05, 0x0A, 0x03};
  ASSERT_EQ(ftdi_write_data(client.ctx(), samples, 3), 3);
  unsigned char back[3] = {};
  ASSERT_EQ(ftdi_read_data(client.ctx(), back, 3), 3);
  EXPECT_EQ(back[1] & 0xF0, 0xA0);
  EXPECT_EQ(back[1] & 0x0F, 0x05) << "outputs read as driven before the sample";
  EXPECT_EQ(back[2], 0x3A);
}

TEST(SimExternal, MissingPeerLeavesTheDeviceSilentAndSaysWhy) {
  sim::load_scenario(external_on_a("/tmp/korvex-sim-no-such-peer.sock"));
  Client client;
  ASSERT_EQ(client.open("1-2.3"), 0);
  ASSERT_EQ(client.write("id\n\r"), 4);
  EXPECT_EQ(client.read_for(20ms), "");
  const auto device = sim::report()["chips"][0]["interfaces"]["A"]["device"];
  EXPECT_FALSE(device["connected"].get<bool>());
  EXPECT_NE(device["error"].get<std::string>().find("connect"), std::string::npos);
}

}  // namespace
