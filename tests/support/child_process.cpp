/*
 * Runs a program in a child process and gathers its output from two pipes into two strings that
 * only grow. Nothing reads in the background: the pipes are emptied when a wait or a text accessor
 * calls drain(), and a child that fills a pipe in between blocks until then. Both waits alternate
 * between checking the process and draining for up to 20 ms. Once m_status is set the child has
 * been reaped, and its process id is not signalled again.
 */
#include "tests/support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace test_support {
namespace {

using Clock = std::chrono::steady_clock;

// SIGKILL is 9, so a child killed by it gives 137; a plain exit with status 137 looks the same.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, Options options) {
  if (argv.empty()) throw std::invalid_argument("ChildProcess: no program");
  int out[2];
  int err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  m_pid = fork();
  if (m_pid < 0) throw std::runtime_error("fork failed");
  if (m_pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, STDIN_FILENO);
    // The child leads its own process group, so that the destructor's kill(-m_pid) also reaches
    // the processes it started.
    setpgid(0, 0);
    for (const auto& name : options.unset_env) unsetenv(name.c_str());
    for (const auto& [name, value] : options.extra_env) setenv(name.c_str(), value.c_str(), 1);
    if (!options.working_directory.empty() && chdir(options.working_directory.c_str()) != 0) _exit(126);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Standard error is already the pipe here, so the caller finds this text in stderr_text().
    std::fprintf(stderr, "exec %s: %s\n", args[0], std::strerror(errno));
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  m_out = out[0];
  m_err = err[0];
  // drain() reads until read() has nothing more to give, which on a blocking pipe would hang.
  fcntl(m_out, F_SETFL, O_NONBLOCK);
  fcntl(m_err, F_SETFL, O_NONBLOCK);
}

ChildProcess::~ChildProcess() {
  if (m_pid > 0 && !m_status) {
    kill(-m_pid, SIGTERM);
    // Covers a child that has not reached its setpgid() yet and so has no group to signal.
    kill(m_pid, SIGTERM);
    if (!wait_exit(std::chrono::milliseconds(3000))) {
      kill(-m_pid, SIGKILL);
      kill(m_pid, SIGKILL);
      int status = 0;
      waitpid(m_pid, &status, 0);
    }
  }
  if (m_out >= 0) close(m_out);
  if (m_err >= 0) close(m_err);
}

void ChildProcess::drain(int timeout_ms) {
  pollfd fds[2] = {{m_out, POLLIN, 0}, {m_err, POLLIN, 0}};
  if (poll(fds, 2, timeout_ms) <= 0) return;
  char buffer[4096];
  for (int i = 0; i < 2; ++i) {
    // A pipe whose writer has gone may still hold data, hence POLLHUP as well.
    if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
    for (;;) {
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) break;
      (i == 0 ? m_stdout : m_stderr).append(buffer, static_cast<std::size_t>(n));
    }
  }
}

// m_line_scan stays behind the last line examined, also between calls. After "a\nPORT 80\n" a
// search for "PORT " returns "PORT 80" and leaves it at 10, so a later call finds neither line
// again.
std::optional<std::string> ChildProcess::wait_for_line(const std::string& contains,
                                                       std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    std::size_t end;
    while ((end = m_stdout.find('\n', m_line_scan)) != std::string::npos) {
      std::string line = m_stdout.substr(m_line_scan, end - m_line_scan);
      m_line_scan = end + 1;
      if (line.find(contains) != std::string::npos) return line;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    drain(20);
    siginfo_t info{};
    // WNOWAIT leaves the child unreaped, so that wait_exit() can still collect its status.
    const bool exited =
        m_status || (waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                     info.si_pid == m_pid);
    if (exited) {
      drain(0);
      if (m_stdout.find('\n', m_line_scan) == std::string::npos) return std::nullopt;
    }
  }
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds limit) {
  if (m_status) return m_status;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(m_pid, &status, WNOHANG);
    if (r == m_pid) {
      drain(0);
      m_status = decode_status(status);
      return m_status;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    // This is the pause between two checks, and it keeps the child from blocking on a full pipe.
    drain(20);
  }
}

void ChildProcess::signal(int signo) {
  if (m_pid > 0 && !m_status) kill(m_pid, signo);
}

const std::string& ChildProcess::stdout_text() {
  drain(0);
  return m_stdout;
}

const std::string& ChildProcess::stderr_text() {
  drain(0);
  return m_stderr;
}

int run_command(const std::vector<std::string>& argv, std::chrono::milliseconds limit, std::string* output) {
  ChildProcess child(argv);
  auto status = child.wait_exit(limit);
  // Standard error follows all of standard output, whatever order they were written in. After a
  // time-out this is the output so far; the destructor then ends the child.
  if (output) *output = child.stdout_text() + child.stderr_text();
  if (!status) return -1;
  return *status;
}

}  // namespace test_support
