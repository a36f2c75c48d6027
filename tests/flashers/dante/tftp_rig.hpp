#pragma once
// Our TFTP server on 127.0.0.1 (a free port) on a thread of its own, serving one file from a
// private folder, plus the helpers the TFTP tests share: files of given size, MD5 sums, a raw UDP
// client that speaks packets byte by byte.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "config/download.hpp"
#include "flashers/dante/tftp_server.hpp"

namespace tftp_test {

// A folder under the temporary directory, removed with everything in it by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return m_path; }

 private:
  std::filesystem::path m_path;
};

// Writes size bytes of a fixed pseudo-random pattern (every byte value occurs) to the path.
void write_pattern_file(const std::filesystem::path& path, std::size_t size, unsigned seed = 1);
// The MD5 of a file, as the download step computes it.
using ::md5_of_file;
std::string file_bytes(const std::filesystem::path& path);

// Slow enough that a raw client never sees a repeat it did not ask for, however loaded the machine.
inline constexpr tftp::retransmission patient{std::chrono::seconds(2), std::chrono::seconds(2),
                                              std::chrono::seconds(2), 3, std::chrono::seconds(2)};

class ServerRig {
 public:
  explicit ServerRig(const std::filesystem::path& served_file, tftp::retransmission timing = {});
  ~ServerRig();
  ServerRig(const ServerRig&) = delete;
  ServerRig& operator=(const ServerRig&) = delete;

  std::uint16_t port() const { return m_port; }
  // Stops the server thread (idempotent) and returns everything the server logged.
  std::string stop_and_log();
  // The failures the server reported so far, in order.
  std::vector<std::string> failures();

 private:
  boost::asio::io_context m_io;
  std::ostringstream m_log;
  std::unique_ptr<tftp::server> m_server;
  std::uint16_t m_port = 0;
  std::mutex m_mutex;
  std::vector<std::string> m_failures;
  std::thread m_thread;
};

// A UDP socket on 127.0.0.1 that exchanges raw datagrams with the server.
class RawClient {
 public:
  explicit RawClient(std::uint16_t server_port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // Sends to the server's listening port.
  void send(const std::string& datagram);
  // Sends to the port the last datagram came from.
  void reply(const std::string& datagram);
  // The next datagram, or nullopt after the limit.
  std::optional<std::string> receive(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // The client's own port on 127.0.0.1.
  std::uint16_t port() const;

 private:
  int m_fd = -1;
  std::uint16_t m_server_port;
  std::uint16_t m_last_port = 0;
};

// Packet builders for raw cases.
std::string u16(unsigned value);
std::string read_request(const std::string& name, const std::string& mode,
                         const std::vector<std::pair<std::string, std::string>>& options = {});
std::string ack(unsigned block);
// Opcode and the first 16-bit field of a received packet.
unsigned opcode_of(const std::string& packet);
unsigned field_of(const std::string& packet);

}  // namespace tftp_test
