/*
 * Puts the write end of a pipe in place of a stream's descriptor and restores the saved one on
 * destruction, while a reader thread turns the pipe's bytes into handler calls.
 */
#include "flashers/stm32/stdostream_redirector.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace {

// Lines longer than this reach the handler in pieces.
constexpr int max_line = 255;

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace

stdostream_redirector::stdostream_redirector(FILE* stream, LineHandler handler)
    : m_stream(stream), m_handler(std::move(handler)), m_fd(fileno(stream)) {
  // Text buffered before the redirection still goes to the original destination.
  std::fflush(m_stream);
  m_saved_fd = ::dup(m_fd);
  if (m_saved_fd < 0) fail("dup");
  if (::pipe(m_pipe) != 0) {
    ::close(m_saved_fd);
    fail("pipe");
  }
  if (::dup2(m_pipe[1], m_fd) < 0) {
    ::close(m_pipe[0]);
    ::close(m_pipe[1]);
    ::close(m_saved_fd);
    fail("dup2");
  }
  ::close(m_pipe[1]);
  std::setvbuf(m_stream, nullptr, _IONBF, 0);
  m_reader = std::thread(&stdostream_redirector::read_lines, this, m_pipe[0]);
}

stdostream_redirector::~stdostream_redirector() {
  // The flush must come first, while the descriptor still leads into the pipe.
  std::fflush(m_stream);
  ::close(m_fd);  // the reader sees the end of input
  ::dup2(m_saved_fd, m_fd);
  ::close(m_saved_fd);
  m_reader.join();
}

void stdostream_redirector::read_lines(int read_end) {
  FILE* in = ::fdopen(read_end, "r");
  if (!in) {
    ::close(read_end);
    return;
  }
  std::setvbuf(in, nullptr, _IONBF, 0);
  char line[max_line + 1];
  // The newline stays in the text: 300 characters ending in one arrive as 255, then 45.
  while (std::fgets(line, sizeof line, in)) {
    m_handler(line);
  }
  std::fclose(in);
}
