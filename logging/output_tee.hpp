#pragma once
// Copies everything the process writes to its standard output and standard error (descriptors 1
// and 2: iostreams, stdio, and any library writing to them) into a log file as well, while it still
// reaches the original output unchanged. In the log every line begins with its time stamp
// (log_lines.hpp). The descriptors are pipes read by one thread of the tee; the destructor puts the
// originals back and writes what is still in the pipes.
#include <chrono>
#include <string_view>
#include <thread>

#include "config/unique_fd.hpp"

class OutputTee {
 public:
  // Writes `header` into the open log file (the tee owns it), each line stamped with `started`,
  // then starts copying. Throws std::system_error when the header cannot be written or the pipes
  // cannot be made; the descriptors are then unchanged.
  OutputTee(UniqueFd log, std::string_view header, std::chrono::system_clock::time_point started);
  ~OutputTee();
  OutputTee(const OutputTee&) = delete;
  OutputTee& operator=(const OutputTee&) = delete;

  // A descriptor whose lines reach the log only, stamped like those of the outputs: a program
  // points its standard output there while the terminal is to show something else. It stays open
  // as long as the tee.
  int log_only_descriptor() const { return m_log_only_write.get(); }

 private:
  void copy_loop();

  UniqueFd m_log;
  UniqueFd m_original_out;
  UniqueFd m_original_err;
  UniqueFd m_out_pipe;       // read end of descriptor 1
  UniqueFd m_err_pipe;       // read end of descriptor 2
  UniqueFd m_log_only_pipe;  // read end of log_only_descriptor()
  UniqueFd m_log_only_write;
  UniqueFd m_stop_read;  // readable once the destructor asks the thread to end
  UniqueFd m_stop_write;
  std::thread m_thread;
};
