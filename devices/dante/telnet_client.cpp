/*
 * Runs a telnet connection over a TCP socket, with libtelnet handling the protocol. Received bytes
 * go into telnet_recv and sent text into telnet_send; the library answers both by calling on_event
 * before it returns, which collects plain data in m_received or writes encoded bytes to the
 * socket. Errors raised in that callback are stored in m_event_error and thrown again by
 * rethrow_event_error, so each call into the library that can send or receive must be followed by
 * it. Connecting, sending and receiving all wait through wait_until.
 */
#include "devices/dante/telnet_client.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include <libtelnet.h>

namespace {

// Option 1 (ECHO) refused on both sides; nothing is marked acceptable, so the library refuses
// every option the peer offers or asks for.
const telnet_telopt_t option_table[] = {
    {TELNET_TELOPT_ECHO, TELNET_WONT, TELNET_DONT},
    {-1, 0, 0},
};

std::string system_error_text() { return std::strerror(errno); }

// Frees the address list on every way out of the constructor, exceptions included.
struct AddrinfoDeleter {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

}  // namespace

simple_telnet_client::simple_telnet_client(const std::string& host, const std::string& port,
                                           unsigned long timeout_s, std::size_t buffer_size,
                                           std::chrono::milliseconds connect_timeout, const KeepGoing& keep_going)
    : m_buffer(buffer_size, 0) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    throw SocketConnectionError(std::string(telnet_text::getaddrinfo_failed) + host + " " + gai_strerror(rc));
  }
  const std::unique_ptr<addrinfo, AddrinfoDeleter> results(found);
  // Uses the first address of the list; further ones are not tried.
  m_socket = ::socket(found->ai_family, found->ai_socktype, found->ai_protocol);
  if (m_socket < 0) {
    throw SocketConnectionError(std::string(telnet_text::socket_failed) + system_error_text());
  }
  try {
    // The destructor does not run when a constructor throws, so the socket has to be closed by
    // hand here and after a failed telnet_init.
    connect_within(*found, connect_timeout, keep_going);
  } catch (...) {
    ::close(m_socket);
    throw;
  }
  m_timeout_s = timeout_s;
  // The library keeps this pointer for its callbacks, so the object must stay at the same address
  // while m_telnet exists.
  m_telnet = telnet_init(option_table, &simple_telnet_client::on_event, 0, this);
  if (m_telnet == nullptr) {
    ::close(m_socket);
    throw std::bad_alloc();
  }
}

simple_telnet_client::~simple_telnet_client() {
  telnet_free(m_telnet);
  ::close(m_socket);
}

// A non-blocking connect, waited for with select() like every other wait; the socket is blocking
// again afterwards.
void simple_telnet_client::connect_within(const addrinfo& address, std::chrono::milliseconds limit,
                                          const KeepGoing& keep_going) {
  const int flags = ::fcntl(m_socket, F_GETFL);
  ::fcntl(m_socket, F_SETFL, flags | O_NONBLOCK);
  if (::connect(m_socket, address.ai_addr, address.ai_addrlen) != 0) {
    // EINPROGRESS is the normal answer of a non-blocking connect that has started; other errors
    // are final.
    if (errno != EINPROGRESS) {
      throw SocketConnectionError(std::string(telnet_text::connect_failed) + system_error_text());
    }
    try {
      // A time-out is turned into a connection error, while Cancelled passes through unchanged.
      wait_until(Readiness::writable, limit, keep_going);
    } catch (const TimeoutError&) {
      throw SocketConnectionError(std::string(telnet_text::connect_failed) + std::string(telnet_text::timeout));
    }
    // The socket also becomes writable when the connect has failed, so the outcome must be read
    // from SO_ERROR.
    int error = 0;
    socklen_t size = sizeof error;
    ::getsockopt(m_socket, SOL_SOCKET, SO_ERROR, &error, &size);
    if (error != 0) {
      throw SocketConnectionError(std::string(telnet_text::connect_failed) + std::strerror(error));
    }
  }
  ::fcntl(m_socket, F_SETFL, flags);
}

void simple_telnet_client::wait_until(Readiness readiness, std::chrono::microseconds limit,
                                      const KeepGoing& keep_going) {
  using Clock = std::chrono::steady_clock;
  // Fixed once, so that slices and signals do not lengthen the wait.
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // Asked before each select, so a stop that has already been requested ends even a wait with a
    // zero limit.
    if (keep_going && !keep_going()) throw Cancelled();
    // select refuses a negative time, so a passed deadline becomes zero, which looks at the socket
    // once without blocking.
    auto slice = std::max<Clock::duration>(deadline - Clock::now(), Clock::duration::zero());
    // A wait that can be ended looks up now and then; one that cannot waits in one go.
    if (keep_going) slice = std::min<Clock::duration>(slice, keep_going_interval);
    // timeval wants seconds and microseconds apart: 1500 ms becomes 1 s and 500000 µs.
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(slice);
    timeval timeout{static_cast<time_t>(whole.count()),
                    static_cast<suseconds_t>(std::chrono::ceil<std::chrono::microseconds>(slice - whole).count())};
    // select overwrites the set, so it is filled again in each round.
    fd_set set;
    FD_ZERO(&set);
    FD_SET(m_socket, &set);
    const int rc = readiness == Readiness::readable ? ::select(m_socket + 1, &set, nullptr, nullptr, &timeout)
                                                    : ::select(m_socket + 1, nullptr, &set, nullptr, &timeout);
    if (rc > 0) return;
    // A signal ends the wait early; the next round waits for what is left.
    if (rc < 0 && errno != EINTR) {
      throw std::runtime_error(std::string(telnet_text::select_failed) + system_error_text());
    }
    // Tested after select, so data that is already there wins over a limit that has run out.
    if (Clock::now() >= deadline) throw TimeoutError();
  }
}

void simple_telnet_client::send(std::string_view text) {
  wait_until(Readiness::writable, std::chrono::seconds(m_timeout_s));
  // Doubles any 0xFF byte, which telnet reserves for commands, and passes the result to write_all
  // through the send event.
  telnet_send(m_telnet, text.data(), text.size());
  rethrow_event_error();
}

std::string simple_telnet_client::receive() { return receive(std::chrono::seconds(m_timeout_s)); }

std::string simple_telnet_client::receive(std::chrono::milliseconds limit, const KeepGoing& keep_going) {
  // Holds the text of this call alone. The result is empty when the bytes received were nothing
  // but telnet negotiation, so callers must not take an empty text for the end of the output.
  m_received.clear();
  wait_until(Readiness::readable, limit, keep_going);
  ssize_t got = 0;
  do {
    got = ::recv(m_socket, m_buffer.data(), m_buffer.size(), 0);
  } while (got < 0 && errno == EINTR);
  // Zero bytes means that the peer has closed the connection, not that there is nothing to read
  // yet.
  if (got == 0) throw std::runtime_error(std::string(telnet_text::closed));
  if (got < 0) throw std::runtime_error(std::string(telnet_text::recv_failed) + system_error_text());
  telnet_recv(m_telnet, m_buffer.data(), static_cast<std::size_t>(got));
  rethrow_event_error();
  return m_received;
}

// send may take part of the data, so the loop goes on with the rest and repeats after a signal.
// MSG_NOSIGNAL makes a closed connection an error here instead of a SIGPIPE that would end the
// process.
void simple_telnet_client::write_all(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(m_socket, data, size, MSG_NOSIGNAL);
    if (sent > 0) {
      data += sent;
      size -= static_cast<std::size_t>(sent);
    } else if (sent < 0 && errno != EINTR) {
      throw std::runtime_error(std::string(telnet_text::send_failed) + system_error_text());
    }
  }
}

void simple_telnet_client::rethrow_event_error() {
  if (m_event_error) {
    // Cleared before throwing; otherwise on_event would go on ignoring events and the next call
    // would report the same error again.
    std::exception_ptr error = std::exchange(m_event_error, nullptr);
    std::rethrow_exception(error);
  }
}

void simple_telnet_client::handle_event(const telnet_event_t& event) {
  switch (event.type) {
    case TELNET_EV_DATA:
      m_received.append(event.data.buffer, event.data.size);
      break;
    case TELNET_EV_SEND:
      write_all(event.data.buffer, event.data.size);
      break;
    // These requests have no handling here; the exception reaches the caller of send or receive by
    // way of on_event.
    case TELNET_EV_DO:
    case TELNET_EV_DONT:
    case TELNET_EV_SUBNEGOTIATION:
    case TELNET_EV_TTYPE:
      throw NotImplemented();
    case TELNET_EV_ERROR:
      throw std::runtime_error(std::string(telnet_text::telnet_error) + event.error.msg);
    default:
      break;  // IAC, WILL, WONT, compression, ZMP, environment, MSSP, warnings
  }
}

// Called from C code, which a C++ exception must not cross, so everything thrown is caught and
// kept for later.
void simple_telnet_client::on_event(telnet_t* /*telnet*/, telnet_event_t* event, void* self) {
  auto* client = static_cast<simple_telnet_client*>(self);
  if (client->m_event_error) return;  // the call already failed; the rest of the chunk is dropped
  try {
    client->handle_event(*event);
  } catch (...) {
    client->m_event_error = std::current_exception();
  }
}
