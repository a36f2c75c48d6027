/*
 * Measures work in a forked child and sends the figures back through a pipe as text: start bytes,
 * peak bytes, then the failure text, if there is one. The parent reads to end of file before it
 * reaps the child, then parses what it read. Changes the work makes to ordinary memory stay in the
 * child and do not reach the caller.
 */
#include "tests/support/peak_memory.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <fstream>
#include <sstream>

namespace test_support {

namespace {

// A "Name:   1234 kB" line of /proc/self/status, in bytes.
std::uint64_t status_bytes(const std::string& name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The colon keeps a name from matching a longer one, and stoull stops at the unit: "VmRSS:
    // 2048 kB" gives 2048 * 1024 = 2097152.
    if (line.rfind(name + ":", 0) == 0) return std::stoull(line.substr(name.size() + 1)) * 1024;
  }
  return 0;
}

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

PeakMemory peak_memory_of(const std::function<void()>& work) {
  int fds[2];
  if (::pipe(fds) != 0) return {0, 0, "pipe failed"};
  // Text still buffered here would be copied into the child, whose own flush could write it a
  // second time.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return {0, 0, "fork failed"};
  if (pid == 0) {
    ::close(fds[0]);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    const std::uint64_t start = status_bytes("VmRSS");
    std::string failure;
    try {
      work();
    } catch (const std::exception& error) {
      failure = error.what();
      if (failure.empty()) failure = "an exception without text";
    } catch (...) {
      failure = "an exception that is not a standard one";
    }
    std::fflush(nullptr);
    write_all(fds[1], std::to_string(start) + " " + std::to_string(status_bytes("VmHWM")) + " " + failure);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string report;
  char buffer[4096];
  // Waiting for the child before reading could block both sides once the pipe is full.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  PeakMemory result;
  std::istringstream in(report);
  if (!(in >> result.start_bytes >> result.peak_bytes)) {
    result.failure = "the child ended without a report (status " + std::to_string(status) + ")";
    return result;
  }
  // With nothing after the blank the text stays empty, which means success.
  std::getline(in >> std::ws, result.failure);
  return result;
}

}  // namespace test_support
