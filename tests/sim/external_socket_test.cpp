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
  // Listens at `path` when given (the caller owns its folder), else in a fresh folder of its own.
  explicit Peer(std::function<std::uint8_t(std::uint8_t)> transform, std::string path = "")
      : m_transform(std::move(transform)) {
    if (path.empty()) {
      // mkdtemp writes the chosen name over the X's, so it needs a writable array and not a
      // literal.
      char dir[] = "/tmp/korvex-sim-peer-XXXXXX";
      m_dir = ::mkdtemp(dir);
      m_path = m_dir + "/device.sock";
    } else {
      m_path = std::move(path);
    }
    m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; with the zeroed struct this keeps the
    // path terminated.
    std::strncpy(address.sun_path, m_path.c_str(), sizeof address.sun_path - 1);
    // EXPECT and not ASSERT, because ASSERT returns from the function, which a constructor does
    // not allow.
    EXPECT_EQ(::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(m_listener, 1), 0);
    // Started last, when the socket already listens: a client can connect as soon as the
    // constructor is done, even before serve() reaches accept.
    m_thread = std::thread([this] { serve(); });
  }

  ~Peer() {
    // The thread still uses the listener, so it is told to stop and joined before the socket is
    // closed. wait_readable sees the flag after 20 ms at the latest.
    m_stop = true;
    m_thread.join();
    ::close(m_listener);
    ::unlink(m_path.c_str());
    // Removes only a folder made by the constructor, and after the unlink, since rmdir needs it
    // empty.
    if (!m_dir.empty()) ::rmdir(m_dir.c_str());
  }

  const std::string& path() const { return m_path; }
  std::string received() const {
    std::lock_guard lock(m_mutex);
    return m_received;
  }

 private:
  // Sleeps in steps of 20 ms so that m_stop is noticed without traffic. A hang-up also counts as
  // readable; recv then gives 0 and serve() ends.
  bool wait_readable(int fd) {
    while (!m_stop) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  // Serves one connection and then returns, so a test that needs a second connection makes a
  // second Peer.
  void serve() {
    if (!wait_readable(m_listener)) return;
    const int fd = ::accept(m_listener, nullptr, nullptr);
    if (fd < 0) return;
    std::uint8_t buffer[256];
    while (wait_readable(fd)) {
      const auto got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      {
        // Recorded before the answer is sent, so a test that has read the answer finds the bytes
        // in received() without waiting. It also has to come before the transform, which
        // overwrites the buffer.
        std::lock_guard lock(m_mutex);
        m_received.append(reinterpret_cast<char*>(buffer), static_cast<std::size_t>(got));
      }
      for (ssize_t i = 0; i < got; ++i) buffer[i] = m_transform(buffer[i]);
      ::send(fd, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL);
    }
    ::close(fd);
  }

  std::function<std::uint8_t(std::uint8_t)> m_transform;
  // Stays empty when the caller gave a path; the destructor then leaves the folder alone.
  std::string m_dir;
  std::string m_path;
  int m_listener = -1;
  std::atomic<bool> m_stop{false};
  mutable std::mutex m_mutex;
  std::string m_received;
  std::thread m_thread;
};

// Takes further settings in extra, such as line or modem_socket, while model and socket are set
// here and replace any given there. The chip sits at 1-2.3.
json external_on_a(const std::string& socket_path, json extra = json::object(), bool timing = false) {
  extra["model"] = "external";
  extra["socket"] = socket_path;
  return {{"timing", timing},
          {"chips", json::array({{{"vid", "0x0403"}, {"pid", "0x6010"}, {"bus", 1}, {"ports", {2, 3}},
                                  {"interfaces", {{"A", extra}}}}})}};
}

// A folder for socket paths that tests create and remove themselves.
class SocketDir {
 public:
  SocketDir() {
    char dir[] = "/tmp/korvex-sim-sock-XXXXXX";
    m_dir = ::mkdtemp(dir);
  }
  ~SocketDir() {
    // A socket that is not there is no problem for unlink. Another name used with path() has to be
    // added here, or a file left behind would keep rmdir from removing the folder.
    for (const auto& name : {"/device.sock", "/modem.sock"}) ::unlink((m_dir + name).c_str());
    ::rmdir(m_dir.c_str());
  }
  std::string path(const char* name) const { return m_dir + "/" + name; }

 private:
  std::string m_dir;
};

std::uint8_t echo(std::uint8_t b) { return b; }

TEST(SimExternal, UartBytesGoToThePeerAndItsAnswersComeBackRaw) {
  // Flipping bit 0x20 changes the case of a letter: h, 0x68, comes back as H, 0x48. The bytes 0x00
  // and 0xff become 0x20 and 0xdf, which shows that neither end treats them specially.
  Peer peer([](std::uint8_t b) { return static_cast<std::uint8_t>(b ^ 0x20); });
  sim::load_scenario(external_on_a(peer.path()));
  Client client;
  ASSERT_EQ(client.open("1-2.3"), 0);
  client.set_board_line();
  // The length is given because the text contains a zero byte.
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
  // The mask 0x0F makes D0 to D3 outputs and leaves D4 to D7 as inputs.
  ASSERT_EQ(ftdi_set_bitmode(client.ctx(), 0x0F, BITMODE_SYNCBB), 0);
  const unsigned char samples[3] = {0x05, 0x0A, 0x03};
  ASSERT_EQ(ftdi_write_data(client.ctx(), samples, 3), 3);
  unsigned char back[3] = {};
  ASSERT_EQ(ftdi_read_data(client.ctx(), back, 3), 3);
  // The high half answers the same sample, 0x0A, while the low half still shows the one before,
  // 0x05; together 0xA5. Likewise back[2] joins the 3 of its own sample with the A before it.
  EXPECT_EQ(back[1] & 0xF0, 0xA0);
  EXPECT_EQ(back[1] & 0x0F, 0x05) << "outputs read as driven before the sample";
  EXPECT_EQ(back[2], 0x3A);
}

TEST(SimExternal, MissingPeerLeavesTheDeviceSilentAndSaysWhy) {
  // Nothing listens at this path. The write is still taken in full, and the reason is found in the
  // report.
  sim::load_scenario(external_on_a("/tmp/korvex-sim-no-such-peer.sock"));
  Client client;
  ASSERT_EQ(client.open("1-2.3"), 0);
  ASSERT_EQ(client.write("id\n\r"), 4);
  EXPECT_EQ(client.read_for(20ms), "");
  const auto device = sim::report()["chips"][0]["interfaces"]["A"]["device"];
  EXPECT_FALSE(device["connected"].get<bool>());
  EXPECT_NE(device["error"].get<std::string>().find("connect"), std::string::npos);
}

TEST(SimExternal, BytesWaitForAPeerThatListensLate) {
  SocketDir dir;
  sim::load_scenario(external_on_a(dir.path("device.sock")));
  Client client;
  ASSERT_EQ(client.open("1-2.3"), 0);
  client.set_board_line();
  ASSERT_EQ(client.write("early"), 5);
  // Read before the peer exists, so the five bytes must still be waiting in the simulator.
  EXPECT_EQ(sim::report()["chips"][0]["interfaces"]["A"]["device"]["held_bytes"], 5);
  Peer peer(echo, dir.path("device.sock"));
  EXPECT_EQ(client.read_until("early", 2000ms), "early");
  EXPECT_EQ(peer.received(), "early");
}

TEST(SimExternal, ReconnectsWhenThePeerClosesAndListensAgain) {
  SocketDir dir;
  sim::load_scenario(external_on_a(dir.path("device.sock")));
  Client client;
  ASSERT_EQ(client.open("1-2.3"), 0);
  client.set_board_line();
  {
    // Adding 1 here and 2 in the second peer makes the answer show who gave it: a becomes b, then
    // c. The end of the block removes the socket file, without which the second bind to the same
    // path would fail.
    Peer first([](std::uint8_t b) { return static_cast<std::uint8_t>(b + 1); }, dir.path("device.sock"));
    ASSERT_EQ(client.write("a"), 1);
    EXPECT_EQ(client.read_until("b", 2000ms), "b");
  }
  Peer second([](std::uint8_t b) { return static_cast<std::uint8_t>(b + 2); }, dir.path("device.sock"));
  ASSERT_EQ(client.write("a"), 1);
  EXPECT_EQ(client.read_until("c", 2000ms), "c");
  EXPECT_EQ(second.received(), "a");
  EXPECT_EQ(sim::report()["chips"][0]["interfaces"]["A"]["device"]["connections"], 2);
}

TEST(SimExternal, BytesInAnotherLineSettingArriveGarbled) {
  Peer peer(echo);
  // The peer's line is 8E1, so the first byte, sent in 8E1, comes through as 0x7f. The second,
  // sent in 8N1, is expected as 0x80, with its bits inverted, and is the one counted as garbled.
  sim::load_scenario(external_on_a(peer.path(), {{"line", "115200 8E1"}}));
  Client client;
  ASSERT_EQ(client.open("1-2.3"), 0);
  ASSERT_EQ(ftdi_set_baudrate(client.ctx(), 115200), 0);
  ASSERT_EQ(ftdi_set_line_property(client.ctx(), BITS_8, STOP_BIT_1, EVEN), 0);
  ASSERT_EQ(client.write("\x7f"), 1);
  client.set_board_line();  // 8N1: not what the peer expects
  ASSERT_EQ(client.write("\x7f"), 1);
  EXPECT_EQ(client.read_until(std::string("\x7f\x80", 2), 2000ms), std::string("\x7f\x80", 2));
  EXPECT_EQ(sim::report()["chips"][0]["interfaces"]["A"]["device"]["garbled_bytes"], 1);
  // A speed that is not a number is refused when the scenario is loaded, before a chip is opened.
  EXPECT_THROW(sim::load_scenario(external_on_a(peer.path(), {{"line", "fast 8E1"}})), std::invalid_argument);
}

TEST(SimExternal, AnswersLeaveNoEarlierThanTheLastByteCrossedTheLine) {
  Peer peer(echo);
  // The last argument switches simulated timing on, without which the bytes would take no time on
  // the line.
  sim::load_scenario(external_on_a(peer.path(), json::object(), true));
  Client client;
  ASSERT_EQ(client.open("1-2.3"), 0);
  ASSERT_EQ(ftdi_set_baudrate(client.ctx(), 1200), 0);
  // 12 characters of 10 bits at 1200 baud take 100 ms on the line; the write returns at once.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(client.write("0123456789ab"), 12);
  EXPECT_EQ(client.read_until("0123456789ab", 3000ms), "0123456789ab");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
}

TEST(SimExternal, ModemLineChangesGoToTheirOwnSocket) {
  SocketDir dir;
  Peer modem(echo, dir.path("modem.sock"));
  Peer peer(echo);
  sim::load_scenario(external_on_a(peer.path(), {{"modem_socket", dir.path("modem.sock")}}));
  Client client;
  ASSERT_EQ(client.open("1-2.3"), 0);
  ASSERT_EQ(ftdi_setdtr(client.ctx(), 1), 0);
  ASSERT_EQ(ftdi_setrts(client.ctx(), 1), 0);
  // Nothing comes back to the client for a modem change, so the test looks at the peer for up to 2
  // s. Two messages of 12 characters make the 24.
  for (int i = 0; i < 200 && modem.received().size() < 24; ++i) std::this_thread::sleep_for(10ms);
  // One message per change, with the state of both lines in it: RTS is still 0 in the first.
  EXPECT_EQ(modem.received(), "DTR 1 RTS 0\nDTR 1 RTS 1\n");
  EXPECT_EQ(sim::report()["chips"][0]["interfaces"]["A"]["device"]["modem_changes_sent"], 2);
}

}  // namespace
