#pragma once
// Sends everything the process writes to one standard stream (stdout or stderr) into a pipe while
// the object lives, and hands it line by line to a handler on a reader thread of its own.
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

class stdostream_redirector {
 public:
  using LineHandler = std::function<void(const std::string&)>;

  // Starts redirecting at once; throws std::system_error when the pipe cannot be set up.
  stdostream_redirector(FILE* stream, LineHandler handler);
  // Ends the redirection; returns after every line written meanwhile has reached the handler.
  ~stdostream_redirector();
  stdostream_redirector(const stdostream_redirector&) = delete;
  stdostream_redirector& operator=(const stdostream_redirector&) = delete;

 private:
  void read_lines(int read_end);

  FILE* m_stream;
  LineHandler m_handler;
  int m_fd;
  int m_saved_fd = -1;
  int m_pipe[2] = {-1, -1};
  std::thread m_reader;
};
