/*
 * Checks simple_telnet_client against a raw socket for exact bytes, ports that refuse or never
 * answer, and a telnet server for a whole login. Most raw tests run client and peer in one thread,
 * which works because the kernel holds the connection and the few bytes written until the other
 * side asks for them; the signal test needs a second thread. In the login test, read_until keeps
 * unread text between calls, so the prompts are consumed in order.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "devices/dante/telnet_client.hpp"
#include "tests/devices/dante/raw_peer.hpp"
#include "tests/support/telnetd.hpp"

namespace {

using namespace std::chrono_literals;

// Plain char, so that the commands can stand in initializer lists and be added to a std::string as
// they are.
constexpr char IAC = '\xff';
constexpr char WILL = '\xfb';
constexpr char WONT = '\xfc';
constexpr char DO = '\xfd';
constexpr char DONT = '\xfe';
constexpr char SB = '\xfa';
constexpr char SE = '\xf0';
constexpr char NOP = '\xf1';
constexpr char ECHO_OPT = 1;
constexpr char SGA = 3;

using dante_test::RawPeer;

class TelnetRaw : public testing::Test {
 protected:
  // The client connects before the peer accepts: the listener's queue completes the connection
  // meanwhile. Accepting here means that the peer can read and write as soon as the test has its
  // client.
  std::unique_ptr<simple_telnet_client> connect(unsigned long timeout_s = 2) {
    auto client = std::make_unique<simple_telnet_client>("127.0.0.1", peer.port(), timeout_s, 2048, 2s);
    peer.accept();
    return client;
  }
  RawPeer peer;
};

// DO is answered with WONT and WILL with DONT, three bytes each, hence the nine read back.
// receive() returns an empty text here instead of waiting on for some.
TEST_F(TelnetRaw, RefusesEveryOptionAndAChunkOfCommandsGivesNoText) {
  auto client = connect();
  peer.write({IAC, DO, ECHO_OPT, IAC, WILL, ECHO_OPT, IAC, WILL, SGA});
  EXPECT_EQ(client->receive(), "");
  EXPECT_EQ(peer.read(9), std::string({IAC, WONT, ECHO_OPT, IAC, DONT, ECHO_OPT, IAC, DONT, SGA}));
}

TEST_F(TelnetRaw, ReturnsEveryPieceOfTextOfAChunk) {
  auto client = connect();
  // NOP stands alone, WONT takes the option byte after it, and a doubled IAC is one 0xFF of text,
  // so "ab", "cd", "# ", 0xFF and "!" remain.
  peer.write(std::string("ab") + IAC + NOP + "cd" + IAC + WONT + ECHO_OPT + "# " + IAC + IAC + "!");
  EXPECT_EQ(client->receive(), std::string("abcd# \xff!"));
}

TEST_F(TelnetRaw, SendsTextAsItIsWith0xFFDoubled) {
  auto client = connect();
  // The literal is split because \xffb would be read as one longer hex escape. The length 6 keeps
  // the final zero byte, which must be sent too; with 0xFF doubled, seven bytes arrive.
  client->send(std::string("a\xff" "b\r\n\0", 6));
  EXPECT_EQ(peer.read(7), std::string("a\xff\xff" "b\r\n\0", 7));
}

TEST_F(TelnetRaw, SubnegotiationIsNotImplemented) {
  auto client = connect();
  peer.write({IAC, SB, 24, 1, IAC, SE});
  try {
    client->receive();
    FAIL() << "no error";
  } catch (const simple_telnet_client::NotImplemented& error) {
    EXPECT_STREQ(error.what(), "Function not yet implemented");
  }
}

TEST_F(TelnetRaw, ZeroTimeOutPollsAndAClosedConnectionIsReported) {
  auto client = connect(0);
  const auto start = std::chrono::steady_clock::now();
  try {
    client->receive();
    FAIL() << "no time-out";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "timeout occurred");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  peer.close();
  // Each zero time-out receive polls once: ask until the close has arrived, which loopback
  // delivers at once (the bound only keeps a broken client from looping).
  std::string outcome = "timeout occurred";
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (outcome == "timeout occurred" && std::chrono::steady_clock::now() < deadline) {
    try {
      client->receive();
      // Ends the loop as well: a receive that returns normally after the close then fails the
      // comparison below with this text.
      outcome = "no error";
    } catch (const std::runtime_error& error) {
      outcome = error.what();
    }
  }
  EXPECT_EQ(outcome, "connection has been closed.");
}

// A handler has to exist: the default action of SIGUSR1 ends the process, and an ignored signal
// would interrupt nothing.
void ignore_signal(int) {}

TEST_F(TelnetRaw, SignalsDuringAWaitDoNotEndTheReceive) {
  struct sigaction action {};
  action.sa_handler = ignore_signal;  // no SA_RESTART: the signal interrupts select and recv
  struct sigaction previous {};
  ::sigaction(SIGUSR1, &action, &previous);
  auto client = connect(5);
  // Taken outside the new thread, so the signals go to the thread that waits in receive() and not
  // to the interrupter.
  const pthread_t receiver = pthread_self();
  std::atomic<bool> done{false};
  std::thread interrupter([&] {
    // Up to 20 signals, 10 ms apart, cover about 200 ms of waiting, well inside the 5 s time-out;
    // then the text is sent.
    for (int i = 0; i < 20 && !done; ++i) {
      pthread_kill(receiver, SIGUSR1);
      std::this_thread::sleep_for(10ms);
    }
    peer.write("late text");
  });
  std::string got;
  // An exception must not get past this line: destroying the thread while it is still joinable
  // would end the whole process.
  EXPECT_NO_THROW(got = client->receive());
  done = true;
  // Joined before the previous action is restored, as a late SIGUSR1 could otherwise meet the
  // default one and end the process.
  interrupter.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(got, "late text");
}

TEST(TelnetConnect, FailuresNameTheirCause) {
  const auto port = std::to_string(test_support::free_tcp_port());
  try {
    simple_telnet_client("127.0.0.1", port, 1, 2048, 1s);
    FAIL() << "connected";
  } catch (const simple_telnet_client::SocketConnectionError& error) {
    EXPECT_EQ(std::string(error.what()), std::string("connect() failed: ") + std::strerror(ECONNREFUSED));
  }
  try {
    // The address is numeric, so it is the service name that fails to resolve.
    simple_telnet_client("127.0.0.1", "no-such-service", 1, 2048, 1s);
    FAIL() << "resolved";
  } catch (const simple_telnet_client::SocketConnectionError& error) {
    EXPECT_EQ(std::string(error.what()), std::string("getaddrinfo() failed: 127.0.0.1 ") + gai_strerror(EAI_SERVICE));
  }
}

// A listener whose accept queue is full drops every further SYN, as a host that is switched off
// does: the connect ends at its own time-out ("timeout occurred"), not after the kernel's two
// minutes of SYN repeats (which would end in "Connection timed out").
TEST(TelnetConnect, AnUnansweredConnectEndsAtTheTimeOut) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // The port is still zero, so the kernel chooses one; getsockname then writes it into the same
  // address, which both connects below take it from.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
  const int filler = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);  // fills the queue
  try {
    // The last argument bounds the connect; the 1 is the receive time-out in seconds, as in the
    // fixture.
    simple_telnet_client("127.0.0.1", std::to_string(ntohs(address.sin_port)), 1, 2048, 300ms);
    ADD_FAILURE() << "connected";
  } catch (const simple_telnet_client::SocketConnectionError& error) {
    EXPECT_STREQ(error.what(), "connect() failed: timeout occurred");
  }
  ::close(filler);
  ::close(listener);
}

// Reads until the text has arrived and returns everything up to its end; the client's time-out
// bounds every read. Text after it stays for the next call.
std::string read_until(simple_telnet_client& client, std::string& seen, const std::string& text) {
  try {
    for (int i = 0; i < 200 && seen.find(text) == std::string::npos; ++i) seen += client.receive();
  } catch (const std::exception& error) {
    ADD_FAILURE() << "waiting for \"" << text << "\" after " << testing::PrintToString(seen);
    // The recorded failure alone would not stop the caller. Throwing on ends the test before it
    // sends the next line to a peer that gave no prompt.
    throw;
  }
  // The end lies behind the text found: with "login: ab" seen, the call returns "login: " and
  // leaves "ab".
  const auto end = seen.find(text) + text.size();
  std::string head = seen.substr(0, end);
  seen.erase(0, end);
  return head;
}

TEST(TelnetBusybox, LogsInAndExchangesLinesWith0xFFBothWays) {
  test_support::TelnetdPeer telnetd(test_support::TelnetdPeer::module_shell({"--platform", "skye"}));
  if (!telnetd.ready()) GTEST_SKIP() << telnetd.reason();
  simple_telnet_client client("127.0.0.1", std::to_string(telnetd.port()), 3, 2048, 3s);
  std::string seen;
  read_until(client, seen, "login: ");
  client.send("root\r\n");
  read_until(client, seen, "Password: ");
  client.send("secret\r\n");
  read_until(client, seen, "# ");
  client.send("uname -a\r\n");
  // The text up to the next prompt includes the echoed command, which does not hold this name, so
  // finding it shows that the command's output came.
  EXPECT_NE(read_until(client, seen, "# ").find("SKYE-Microblaze"), std::string::npos);
  // Undoubled, the server would take 0xFF 0xFB as a command and swallow them with the next byte.
  client.send("x\xff\xfby\r\n");
  // The shell reports the unknown command after its echo, so waiting for "not found" makes sure
  // that the echo is in the text checked.
  const std::string echoed = read_until(client, seen, "not found");
  EXPECT_NE(echoed.find("x\xff\xfby"), std::string::npos) << echoed;
}

}  // namespace
