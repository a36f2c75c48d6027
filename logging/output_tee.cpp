#include "logging/output_tee.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <system_error>

#include <fmt/format.h>

#include "logging/log_lines.hpp"

namespace {

constexpr const char* log_write_failed_text = "Warning: the log file cannot be written any more ({}); the program goes on without it\n";
constexpr std::size_t chunk_size = 4096;

std::system_error last_error(const char* what) { return std::system_error(errno, std::generic_category(), what); }

UniqueFd duplicate(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) throw last_error("dup");
  return UniqueFd(copy);
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Pipe make_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw last_error("pipe");
  return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

// Writes all bytes, retrying after interruptions; false when the descriptor refuses them.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

void flush_streams() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
}

}  // namespace

OutputTee::OutputTee(UniqueFd log, std::string_view header, std::chrono::system_clock::time_point started)
    : m_log(std::move(log)) {
  LogLineStamper header_lines;
  const std::string stamped = header_lines.add(header, started) + header_lines.flush();
  if (!write_all(m_log.get(), stamped.data(), stamped.size())) throw last_error("write");
  m_original_out = duplicate(STDOUT_FILENO);
  m_original_err = duplicate(STDERR_FILENO);
  Pipe out = make_pipe();
  Pipe err = make_pipe();
  Pipe log_only = make_pipe();
  Pipe stop = make_pipe();
  // A terminal keeps its line buffering: stdio would otherwise hold lines back for a pipe.
  const bool out_terminal = ::isatty(STDOUT_FILENO) == 1;
  flush_streams();
  if (::dup2(out.write.get(), STDOUT_FILENO) < 0) throw last_error("dup2");
  if (::dup2(err.write.get(), STDERR_FILENO) < 0) {
    const auto error = last_error("dup2");
    ::dup2(m_original_out.get(), STDOUT_FILENO);
    throw error;
  }
  if (out_terminal) std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  m_out_pipe = std::move(out.read);
  m_err_pipe = std::move(err.read);
  m_log_only_pipe = std::move(log_only.read);
  m_log_only_write = std::move(log_only.write);
  m_stop_read = std::move(stop.read);
  m_stop_write = std::move(stop.write);
  m_thread = std::thread([this] { copy_loop(); });
}

OutputTee::~OutputTee() {
  flush_streams();
  // Descriptors 1 and 2 get the originals back; a child process that inherited the pipes may keep
  // them open, so the thread is told to finish rather than waiting for their end.
  ::dup2(m_original_out.get(), STDOUT_FILENO);
  ::dup2(m_original_err.get(), STDERR_FILENO);
  const char stop = 's';
  write_all(m_stop_write.get(), &stop, 1);
  m_thread.join();
}

void OutputTee::copy_loop() {
  // The outputs and the log-only pipe, then the stop pipe; the log-only pipe has no original.
  constexpr std::size_t sources = 3;
  std::array<pollfd, sources + 1> watched{{{m_out_pipe.get(), POLLIN, 0},
                                           {m_err_pipe.get(), POLLIN, 0},
                                           {m_log_only_pipe.get(), POLLIN, 0},
                                           {m_stop_read.get(), POLLIN, 0}}};
  const std::array<int, sources> originals{m_original_out.get(), m_original_err.get(), -1};
  std::array<LogLineStamper, sources> lines;
  bool log_usable = true;
  auto write_log = [&](const std::string& text) {
    if (!log_usable || text.empty() || write_all(m_log.get(), text.data(), text.size())) return;
    log_usable = false;
    const std::string warning =
        fmt::format(fmt::runtime(log_write_failed_text), std::error_code(errno, std::generic_category()).message());
    write_all(originals[1], warning.data(), warning.size());
  };
  std::array<char, chunk_size> buffer;
  // Copies what one pipe holds now; false when the pipe has ended or is empty.
  auto copy_once = [&](std::size_t index) {
    const ssize_t got = ::read(watched[index].fd, buffer.data(), buffer.size());
    if (got <= 0) return false;
    const auto arrived = std::chrono::system_clock::now();
    const std::string_view bytes(buffer.data(), static_cast<std::size_t>(got));
    if (originals[index] >= 0) write_all(originals[index], bytes.data(), bytes.size());
    write_log(lines[index].add(bytes, arrived));
    return true;
  };
  bool stopping = false;
  while (!stopping) {
    if (::poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < sources; ++i) {
      if (watched[i].revents & POLLIN) {
        copy_once(i);
      } else if (watched[i].revents & (POLLHUP | POLLERR)) {
        watched[i].fd = -1;  // every writer has gone
      }
    }
    stopping = (watched[sources].revents & POLLIN) != 0;
  }
  // Whatever was written before the originals came back is still in the pipes; a line still
  // unfinished ends the log as it stands.
  for (std::size_t i = 0; i < sources; ++i) {
    if (watched[i].fd >= 0) {
      ::fcntl(watched[i].fd, F_SETFL, O_NONBLOCK);
      while (copy_once(i)) {
      }
    }
    write_log(lines[i].flush());
  }
}
