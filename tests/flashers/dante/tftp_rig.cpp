/*
 * Runs the TFTP server on a thread of its own and lets tests talk to it over loopback, datagram by
 * datagram. The server's callback adds failures on that thread under a mutex, while the log stream
 * has no lock and is therefore read only after the thread has been joined. RawClient remembers
 * which port last answered, so a test can follow a transfer, and the free functions build packets
 * and take them apart.
 */
#include "tests/flashers/dante/tftp_rig.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <stdexcept>

#include <fmt/format.h>

namespace tftp_test {

TempDir::TempDir() {
  static int counter = 0;
  // The process id keeps test processes running side by side apart, the counter the folders within
  // one process.
  m_path = std::filesystem::temp_directory_path() / fmt::format("korvex-tftp-{}-{}", getpid(), ++counter);
  std::filesystem::create_directories(m_path);
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(m_path, ignored);
}

void write_pattern_file(const std::filesystem::path& path, std::size_t size, unsigned seed) {
  // The standard fixes this generator's output, so a seed gives the same bytes on every platform.
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(generator() & 0xFF);
  // Opening truncates, so a test can replace a served file with a shorter one; the temporary
  // stream closes at the end of the statement, before the caller reads the file.
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

ServerRig::ServerRig(const std::filesystem::path& served_file, tftp::retransmission timing) {
  using boost::asio::ip::udp;
  // Port 0 lets the system pick a free port, which is why it is read back below.
  m_server = std::make_unique<tftp::server>(
      m_io, udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0), served_file, m_log, timing);
  m_port = m_server->port();
  // Registered before the thread starts, so no failure can go unrecorded.
  m_server->on_transfer([this](tftp::server::transfer_event event, const std::string& failure) {
    if (event != tftp::server::transfer_event::failed) return;
    const std::lock_guard lock(m_mutex);
    m_failures.push_back(failure);
  });
  // run() returns once the context has no work left, so the server is started before the thread
  // enters the loop.
  m_server->start();
  m_thread = std::thread([this] { m_io.run(); });
}

ServerRig::~ServerRig() { stop_and_log(); }

std::string ServerRig::stop_and_log() {
  // After the first call the thread is no longer joinable, so the destructor can follow an
  // explicit stop.
  if (m_thread.joinable()) {
    m_io.stop();
    m_thread.join();
  }
  return m_log.str();
}

std::vector<std::string> ServerRig::failures() {
  const std::lock_guard lock(m_mutex);
  return m_failures;
}

RawClient::RawClient(std::uint16_t server_port) : m_server_port(server_port) {
  m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (m_fd < 0) throw std::runtime_error("socket");
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The local port was left at 0, so the bind assigns a free one and port() can report it before
  // anything is sent.
  if (::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) throw std::runtime_error("bind");
}

RawClient::~RawClient() { ::close(m_fd); }

namespace {
void send_to(int fd, std::uint16_t port, const std::string& datagram) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}
}  // namespace

void RawClient::send(const std::string& datagram) { send_to(m_fd, m_server_port, datagram); }

void RawClient::reply(const std::string& datagram) {
  // Until a datagram has been received there is no port to follow, and the listening port is used.
  send_to(m_fd, m_last_port ? m_last_port : m_server_port, datagram);
}

std::optional<std::string> RawClient::receive(std::chrono::milliseconds limit) {
  pollfd waiting{m_fd, POLLIN, 0};
  // A time-out (0) and an error (-1) both come back as nullopt.
  if (::poll(&waiting, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
  // Larger than any UDP datagram, so nothing is cut off.
  std::string buffer(70000, '\0');
  sockaddr_in from{};
  socklen_t from_size = sizeof from;
  const auto got = ::recvfrom(m_fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_size);
  if (got < 0) return std::nullopt;
  m_last_port = ntohs(from.sin_port);
  // An empty datagram becomes an empty string, distinct from nullopt.
  buffer.resize(static_cast<std::size_t>(got));
  return buffer;
}

std::uint16_t RawClient::port() const {
  sockaddr_in local{};
  socklen_t size = sizeof local;
  ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&local), &size);
  return ntohs(local.sin_port);
}

std::string u16(unsigned value) {
  // High byte first, keeping the low 16 bits: 0x1234 gives 0x12 0x34, and 65536 wraps to 0.
  return {static_cast<char>((value >> 8) & 0xFF), static_cast<char>(value & 0xFF)};
}

std::string read_request(const std::string& name, const std::string& mode,
                         const std::vector<std::pair<std::string, std::string>>& options) {
  // The zero is added as a character; the literal "\0" would append nothing.
  std::string packet = u16(1) + name + '\0' + mode + '\0';
  for (const auto& [key, value] : options) packet += key + '\0' + value + '\0';
  return packet;
}

std::string ack(unsigned block) { return u16(4) + u16(block); }

unsigned opcode_of(const std::string& packet) {
  // Without the unsigned casts a byte such as 0xFF could be sign-extended and spoil the result.
  // Packets too short for an opcode give 0.
  return packet.size() < 2 ? 0u : (static_cast<unsigned char>(packet[0]) << 8) | static_cast<unsigned char>(packet[1]);
}

unsigned field_of(const std::string& packet) {
  return packet.size() < 4 ? 0u : (static_cast<unsigned char>(packet[2]) << 8) | static_cast<unsigned char>(packet[3]);
}

}  // namespace tftp_test
