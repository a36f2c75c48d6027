#pragma once
// A small blocking telnet client over one IPv4 TCP connection. libtelnet does the protocol (IAC
// sequences, refusing every option, doubling 0xFF on output); this class adds the socket, the
// waits with a time-out and the error reports. It knows nothing of lines or prompts.
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct addrinfo;
struct telnet_t;
union telnet_event_t;

namespace telnet_text {
inline constexpr std::string_view getaddrinfo_failed = "getaddrinfo() failed: ";
inline constexpr std::string_view socket_failed = "socket() failed: ";
inline constexpr std::string_view connect_failed = "connect() failed: ";
inline constexpr std::string_view select_failed = "select() failed: ";
inline constexpr std::string_view timeout = "timeout occurred";
inline constexpr std::string_view closed = "connection has been closed.";
inline constexpr std::string_view recv_failed = "recv() failed: ";
inline constexpr std::string_view send_failed = "send() failed: ";
inline constexpr std::string_view telnet_error = "telnet error: ";
inline constexpr std::string_view not_implemented = "Function not yet implemented";
inline constexpr std::string_view cancelled = "cancelled";
}  // namespace telnet_text

// Asked while a wait lasts; false ends the wait (simple_telnet_client::Cancelled).
using KeepGoing = std::function<bool()>;
// How often a wait that can be ended asks whether to go on.
inline constexpr std::chrono::milliseconds keep_going_interval{50};

class simple_telnet_client {
 public:
  // The connection could not be made (resolver, socket or connect).
  class SocketConnectionError : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };
  // The peer asked for something this client does not do (a subnegotiation, for instance).
  class NotImplemented : public std::logic_error {
   public:
    NotImplemented() : std::logic_error(std::string(telnet_text::not_implemented)) {}
  };

  // No readiness within the time-out: "timeout occurred".
  class TimeoutError : public std::runtime_error {
   public:
    TimeoutError() : std::runtime_error(std::string(telnet_text::timeout)) {}
  };

  // The caller's keep-going check said stop: "cancelled".
  class Cancelled : public std::runtime_error {
   public:
    Cancelled() : std::runtime_error(std::string(telnet_text::cancelled)) {}
  };

  // Connects to the first IPv4 address of host:port within connect_timeout (a connect that is not
  // answered in time is a SocketConnectionError "connect() failed: timeout occurred"; keep_going,
  // when given, is asked every keep_going_interval meanwhile). Every later wait lasts at most
  // timeout_s seconds (0: a poll); one receive reads at most buffer_size bytes.
  simple_telnet_client(const std::string& host, const std::string& port, unsigned long timeout_s,
                       std::size_t buffer_size, std::chrono::milliseconds connect_timeout,
                       const KeepGoing& keep_going = {});
  ~simple_telnet_client();
  simple_telnet_client(const simple_telnet_client&) = delete;
  simple_telnet_client& operator=(const simple_telnet_client&) = delete;

  // Sends the text as it is (0xFF doubled by the telnet layer); callers add "\r\n" themselves.
  void send(std::string_view text);

  // Reads one chunk and returns all the text it carried, every piece between telnet commands
  // concatenated; empty when the chunk carried only commands. The wait lasts at most the time-out
  // given at construction, or `limit`; keep_going, when given, is asked every keep_going_interval
  // while nothing has arrived, and false ends the wait with Cancelled.
  std::string receive();
  std::string receive(std::chrono::milliseconds limit, const KeepGoing& keep_going = {});

 private:
  enum class Readiness { readable, writable };
  void connect_within(const addrinfo& address, std::chrono::milliseconds limit, const KeepGoing& keep_going);
  void wait_until(Readiness readiness, std::chrono::microseconds limit, const KeepGoing& keep_going = {});
  void write_all(const char* data, std::size_t size);
  void handle_event(const telnet_event_t& event);
  void rethrow_event_error();
  static void on_event(telnet_t* telnet, telnet_event_t* event, void* self);

  int m_socket = -1;
  std::string m_received;
  unsigned long m_timeout_s = 0;
  std::vector<char> m_buffer;
  telnet_t* m_telnet = nullptr;
  // The first exception raised by the event handler; thrown once the library call has returned,
  // so that no exception crosses the C library.
  std::exception_ptr m_event_error;
};
