#pragma once
// A child process for tests: started with arguments, its standard output and error captured
// through pipes, killed (SIGTERM, then SIGKILL) and reaped by the destructor.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

class ChildProcess {
 public:
  struct Options {
    std::map<std::string, std::string> extra_env;  // added to (or replacing in) the environment
    std::vector<std::string> unset_env;
    std::string working_directory;                  // empty: the current one
  };

  ChildProcess(std::vector<std::string> argv, Options options);
  explicit ChildProcess(std::vector<std::string> argv) : ChildProcess(std::move(argv), Options{}) {}
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const { return m_pid; }

  // Reads standard output until a line containing the text arrives (returned whole) or the time
  // runs out (nullopt). Everything read stays available through stdout_text().
  std::optional<std::string> wait_for_line(const std::string& contains, std::chrono::milliseconds limit);

  // Waits for the process to end; nullopt when it is still running after the limit.
  // The result is the exit status, or 128 + signal number.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);

  // Sends a signal to the process.
  void signal(int signo);

  // Everything the process wrote so far (reads what is pending without blocking).
  const std::string& stdout_text();
  const std::string& stderr_text();

 private:
  void drain(int timeout_ms);

  int m_pid = -1;
  int m_out = -1;
  int m_err = -1;
  std::string m_stdout;
  std::string m_stderr;
  std::size_t m_line_scan = 0;
  std::optional<int> m_status;
};

// Runs a command to its end and returns its exit status (128 + signal when killed, or -1 when it
// is still running after the limit and had to be killed). Output is captured into *output if given.
int run_command(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                std::string* output = nullptr);

}  // namespace test_support
