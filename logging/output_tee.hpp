#pragma once
// Copies everything the process writes to its standard output and standard error (descriptors 1
// and 2: iostreams, stdio, and any library writing to them) into a log file as well, while it still
// reaches the original output. The descriptors are pipes read by one thread of the tee; the
// destructor puts the originals back and writes what is still in the pipes.
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "config/unique_fd.hpp"

class OutputTee {
 public:
  // Starts copying into the open log file (the tee owns it). Throws std::system_error when the
  // pipes cannot be made; the descriptors are then unchanged.
  explicit OutputTee(UniqueFd log);
  ~OutputTee();
  OutputTee(const OutputTee&) = delete;
  OutputTee& operator=(const OutputTee&) = delete;

 private:
  void copy_loop();

  UniqueFd m_log;
  UniqueFd m_original_out;
  UniqueFd m_original_err;
  UniqueFd m_out_pipe;   // read end of descriptor 1
  UniqueFd m_err_pipe;   // read end of descriptor 2
  UniqueFd m_stop_read;  // readable once the destructor asks the thread to end
  UniqueFd m_stop_write;
  std::thread m_thread;
};
