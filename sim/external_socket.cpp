/*
 * Stands in for a device with a program behind a Unix socket: bytes from the host go to that peer,
 * and what it sends back is queued for the host. In UART mode the two directions are separate,
 * uart_byte sending and poll collecting; in bit-bang mode each sample is one byte out and one byte
 * awaited. Bytes for an absent peer wait in m_held, and the connection is tried again whenever
 * there is something to deliver. An optional second connection carries modem line changes as text.
 */
#include "sim/external_socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "sim/scenario.hpp"

namespace sim {

namespace {

constexpr int default_sample_timeout_ms = 1000;
constexpr std::uint8_t floating_pins = 0xFF;
constexpr double rate_tolerance = 0.03;
// Bytes kept for a peer that is not connected; beyond this the oldest are dropped.
constexpr std::size_t max_held_bytes = 1 << 20;

// The line a peer expects: a rate range and a frame ("115200 8E1", "9600-115200 8N1").
struct ExpectedLine {
  int min_rate = 0;
  int max_rate = 0;
  int data_bits = 8;
  char parity = 'N';
  int stop_bits = 1;

  bool matches(const LineSettings& line) const {
    if (line.data_bits != data_bits || line.parity != parity || line.stop_bits != stop_bits) return false;
    // Tolerance widens both ends of the range: "9600-115200 8N1" accepts 9312 to 118656 baud.
    return line.baudrate >= min_rate * (1 - rate_tolerance) && line.baudrate <= max_rate * (1 + rate_tolerance);
  }
};

ExpectedLine parse_expected_line(const std::string& text) {
  ExpectedLine line;
  char frame[8] = {};
  int consumed = 0;
  // The range form is tried first; a single rate stops it at the missing '-', and the second scan
  // then sets both ends to that rate. The width of 7 leaves room in frame for the terminator, and
  // %n notes where the scan ended.
  if (std::sscanf(text.c_str(), "%d-%d %7s%n", &line.min_rate, &line.max_rate, frame, &consumed) == 3 ||
      (std::sscanf(text.c_str(), "%d %7s%n", &line.min_rate, frame, &consumed) == 2 &&
       (line.max_rate = line.min_rate, true))) {
    const std::string f(frame);
    // The consumed length has to cover the whole text, so trailing characters are refused. The
    // size test comes before strchr, which would also accept a terminating null.
    if (consumed == static_cast<int>(text.size()) && f.size() == 3 && (f[0] == '7' || f[0] == '8') &&
        std::strchr("NOEMS", f[1]) && (f[2] == '1' || f[2] == '2') && line.min_rate > 0 && line.min_rate <= line.max_rate) {
      line.data_bits = f[0] - '0';
      line.parity = f[1];
      line.stop_bits = f[2] - '0';
      return line;
    }
  }
  throw std::invalid_argument(fmt::format("external: \"line\" must read like \"115200 8E1\" or \"9600-115200 8N1\", not \"{}\"", text));
}

// One Unix stream connection to a peer's listening socket, made again whenever it is needed.
class PeerConnection {
 public:
  explicit PeerConnection(std::string path) : m_path(std::move(path)) {}
  ~PeerConnection() { drop(); }
  // The object owns its descriptor; a copy would close it a second time.
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  const std::string& path() const { return m_path; }
  int fd() const { return m_fd; }
  bool connected() const { return m_fd >= 0; }
  const std::string& error() const { return m_error; }
  std::uint64_t connections() const { return m_connections; }

  // Connects unless connected; a peer that is not listening is tried again on the next call.
  bool ensure() {
    if (m_fd >= 0) return true;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its terminating null, which the copy below includes.
    if (m_path.size() >= sizeof address.sun_path) {
      m_error = "socket path too long";
      return false;
    }
    std::memcpy(address.sun_path, m_path.c_str(), m_path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      m_error = std::strerror(errno);
      return false;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      // The message is built before close, which may change errno.
      m_error = std::string("connect: ") + std::strerror(errno);
      ::close(fd);
      return false;
    }
    // A successful connection wipes the old reason, so the report shows an error only if the
    // latest attempt or connection failed.
    m_error.clear();
    m_fd = fd;
    ++m_connections;
    return true;
  }

  // Sends everything or drops the connection; false when the bytes did not go.
  bool send_all(std::span<const std::uint8_t> bytes) {
    if (!ensure()) return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
      // Without MSG_NOSIGNAL, writing to a peer that has gone would raise SIGPIPE and by default
      // end the process. A short send goes round the loop again with the remainder.
      const auto sent = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) {
        lost(std::strerror(errno));
        return false;
      }
      done += static_cast<std::size_t>(sent);
    }
    return true;
  }

  // The peer went away: closed here too, made again when the peer listens again.
  void lost(const std::string& why) {
    m_error = why;
    drop();
  }

 private:
  void drop() {
    if (m_fd >= 0) ::close(m_fd);
    // The value -1 marks "not connected": ensure then makes a new socket, and another drop does
    // nothing.
    m_fd = -1;
  }

  std::string m_path;
  int m_fd = -1;
  std::string m_error;
  std::uint64_t m_connections = 0;
};

class ExternalSocket final : public DeviceModel {
 public:
  // Only parameters are read here and no connection is made, so the peer may start listening
  // later. A missing "socket" or a malformed "line" throws.
  explicit ExternalSocket(const nlohmann::json& params)
      : m_peer(params.at("socket").get<std::string>()),
        m_sample_timeout_ms(params.contains("sample_timeout_ms")
                                ? static_cast<int>(scenario_number(params["sample_timeout_ms"], "sample_timeout_ms"))
                                : default_sample_timeout_ms) {
    if (params.contains("line")) m_line = parse_expected_line(params.at("line").get<std::string>());
    // Built in place because a PeerConnection can be neither copied nor moved.
    if (params.contains("modem_socket")) m_modem.emplace(params.at("modem_socket").get<std::string>());
  }

  void uart_byte(std::uint8_t byte, const LineSettings& host_line, Clock::time_point at, UartOutput&) override {
    // The peer answers no earlier than the moment this byte has crossed the line.
    m_last_arrival = std::max(m_last_arrival, at);
    if (m_line && !m_line->matches(host_line)) {
      // Every bit is inverted, so 0x55 reaches the peer as 0xAA; the byte still counts as sent.
      byte = static_cast<std::uint8_t>(~byte);  // a wrong rate or frame reaches the device as garbage
      ++m_garbled;
    }
    const std::uint8_t data[] = {byte};
    // The result can be ignored: bytes that did not go stay in m_held for a later try.
    deliver(data);
  }

  std::uint8_t bitbang_sample(std::uint8_t pins, std::uint8_t, Clock::time_point) override {
    const std::uint8_t data[] = {pins};
    if (!deliver(data)) return floating_pins;
    pollfd p{m_peer.fd(), POLLIN, 0};
    // Waits in real time for the peer's one-byte answer. A timeout or a failed wait reads as all
    // pins high, like an unconnected input. The leading :: is needed because this class has a poll
    // of its own.
    if (::poll(&p, 1, m_sample_timeout_ms) <= 0) return floating_pins;
    std::uint8_t answer = floating_pins;
    const auto got = ::recv(m_peer.fd(), &answer, 1, 0);
    if (got == 1) {
      ++m_received;
      return answer;
    }
    // A result of 0 means the peer closed in an orderly way and sets no errno, hence the separate
    // text.
    m_peer.lost(got == 0 ? "peer closed the socket" : std::strerror(errno));
    return floating_pins;
  }

  void modem_lines(bool dtr, bool rts, Clock::time_point) override {
    if (!m_modem) return;
    const std::string line = fmt::format("DTR {} RTS {}\n", dtr ? 1 : 0, rts ? 1 : 0);
    // Unlike data bytes, a change is not held for an absent peer: it is dropped and not counted.
    if (m_modem->send_all(std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()))) ++m_modem_sent;
  }

  bool polls_outside() const override { return true; }

  void poll(Clock::time_point now, UartOutput& out) override {
    if (!m_peer.connected()) {
      // With nothing held, no connection is attempted from here; held bytes are a reason to try
      // again.
      if (m_held.empty() || !flush_held()) return;
    }
    std::uint8_t buffer[4096];
    // Reads until the socket has nothing more. MSG_DONTWAIT turns "nothing there" into EAGAIN, the
    // normal way out, which leaves the connection open.
    for (;;) {
      const auto got = ::recv(m_peer.fd(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (got > 0) {
        m_received += static_cast<std::uint64_t>(got);
        // The chip layer may have stamped the last host byte with a moment still ahead of now, and
        // an answer must not seem to arrive before its question.
        out.send(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(got)), std::max(now, m_last_arrival));
        continue;
      }
      if (got == 0) m_peer.lost("peer closed the socket");
      else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) m_peer.lost(std::strerror(errno));
      return;
    }
  }

  nlohmann::json report() const override {
    nlohmann::json out{{"socket", m_peer.path()}, {"connected", m_peer.connected()},
                       {"connections", m_peer.connections()}, {"bytes_sent", m_sent},
                       {"bytes_received", m_received}, {"held_bytes", m_held.size()},
                       {"garbled_bytes", m_garbled}};
    if (!m_peer.error().empty()) out["error"] = m_peer.error();
    if (m_modem) {
      out["modem_socket"] = m_modem->path();
      out["modem_changes_sent"] = m_modem_sent;
      if (!m_modem->error().empty()) out["modem_error"] = m_modem->error();
    }
    return out;
  }

 private:
  // Sends bytes to the peer; while it is not connected they are held (in order) for it.
  bool deliver(std::span<const std::uint8_t> bytes) {
    // New bytes join the end before anything is sent, so older held bytes go first. Over the limit
    // of 1048576 bytes, the front is cut.
    m_held.insert(m_held.end(), bytes.begin(), bytes.end());
    while (m_held.size() > max_held_bytes) m_held.pop_front();
    return flush_held();
  }

  bool flush_held() {
    if (m_held.empty()) return m_peer.ensure();
    // A deque is not contiguous, so the bytes are copied for the span that send_all takes.
    const std::vector<std::uint8_t> pending(m_held.begin(), m_held.end());
    // After a failure m_held is left as it was; it is cleared only when everything went.
    if (!m_peer.send_all(pending)) return false;
    m_sent += pending.size();
    m_held.clear();
    return true;
  }

  PeerConnection m_peer;
  std::optional<PeerConnection> m_modem;
  std::optional<ExpectedLine> m_line;
  int m_sample_timeout_ms;
  std::deque<std::uint8_t> m_held;
  // Starts at the clock's zero, so until a host byte has been seen, answers are timed by now.
  Clock::time_point m_last_arrival{};
  std::uint64_t m_sent = 0;
  std::uint64_t m_received = 0;
  std::uint64_t m_garbled = 0;
  std::uint64_t m_modem_sent = 0;
};

}  // namespace

std::unique_ptr<DeviceModel> make_external_socket(const nlohmann::json& params) {
  return std::make_unique<ExternalSocket>(params);
}

}  // namespace sim
