#include "sim/external_socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "sim/scenario.hpp"

namespace sim {

namespace {

constexpr int default_sample_timeout_ms = 1000;
constexpr std::uint8_t floating_pins = 0xFF;

class ExternalSocket final : public DeviceModel {
 public:
  explicit ExternalSocket(const nlohmann::json& params)
      : m_path(params.at("socket").get<std::string>()),
        m_sample_timeout_ms(params.contains("sample_timeout_ms")
                                ? static_cast<int>(scenario_number(params["sample_timeout_ms"], "sample_timeout_ms"))
                                : default_sample_timeout_ms) {}

  ~ExternalSocket() override {
    if (m_fd >= 0) ::close(m_fd);
  }
  ExternalSocket(const ExternalSocket&) = delete;
  ExternalSocket& operator=(const ExternalSocket&) = delete;

  void uart_byte(std::uint8_t byte, const LineSettings&, Clock::time_point, UartOutput&) override {
    const std::uint8_t data[] = {byte};
    send_all(data);
  }

  std::uint8_t bitbang_sample(std::uint8_t pins, std::uint8_t, Clock::time_point) override {
    const std::uint8_t data[] = {pins};
    if (!send_all(data)) return floating_pins;
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, m_sample_timeout_ms) <= 0) return floating_pins;
    std::uint8_t answer = floating_pins;
    const auto got = ::recv(m_fd, &answer, 1, 0);
    if (got == 1) {
      ++m_received;
      return answer;
    }
    lost(got == 0 ? "peer closed the socket" : std::strerror(errno));
    return floating_pins;
  }

  void mpsse_write(std::span<const std::uint8_t> commands, std::vector<std::uint8_t>&, Clock::time_point) override {
    send_all(commands);   // the answers come back through poll()
  }

  void poll(Clock::time_point now, UartOutput& out) override {
    if (!connected()) return;
    std::uint8_t buffer[4096];
    for (;;) {
      const auto got = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got > 0) {
        m_received += static_cast<std::uint64_t>(got);
        out.send(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(got)), now);
        continue;
      }
      if (got == 0) lost("peer closed the socket");
      else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) lost(std::strerror(errno));
      return;
    }
  }

  nlohmann::json report() const override {
    nlohmann::json out{{"socket", m_path}, {"connected", m_fd >= 0}, {"bytes_sent", m_sent},
                       {"bytes_received", m_received}};
    if (!m_error.empty()) out["error"] = m_error;
    return out;
  }

 private:
  // Connects on first use; a peer that is not (yet) listening is tried again on the next byte.
  bool connected() {
    if (m_fd >= 0) return true;
    if (m_closed_by_peer) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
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
      m_error = std::string("connect: ") + std::strerror(errno);
      ::close(fd);
      return false;
    }
    m_error.clear();
    m_fd = fd;
    return true;
  }

  bool send_all(std::span<const std::uint8_t> bytes) {
    if (!connected()) return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
      const auto sent = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) {
        lost(std::strerror(errno));
        return false;
      }
      done += static_cast<std::size_t>(sent);
    }
    m_sent += bytes.size();
    return true;
  }

  // The peer went away: the device stays silent from now on.
  void lost(const std::string& why) {
    m_error = why;
    m_closed_by_peer = true;
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }

  std::string m_path;
  int m_sample_timeout_ms;
  int m_fd = -1;
  bool m_closed_by_peer = false;
  std::string m_error;
  std::uint64_t m_sent = 0;
  std::uint64_t m_received = 0;
};

}  // namespace

std::unique_ptr<DeviceModel> make_external_socket(const nlohmann::json& params) {
  return std::make_unique<ExternalSocket>(params);
}

}  // namespace sim
