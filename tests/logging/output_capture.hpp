#pragma once
// Points descriptors 1 and 2 at files of a test folder for its lifetime, so that a test sees what
// reached the original outputs (gtest's own output is restored with them).
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <fcntl.h>

namespace logging_test {

inline std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class OutputCapture {
 public:
  explicit OutputCapture(const std::filesystem::path& folder)
      : m_out_file(folder / "stdout.txt"), m_err_file(folder / "stderr.txt") {
    flush();
    m_saved_out = ::dup(STDOUT_FILENO);
    m_saved_err = ::dup(STDERR_FILENO);
    redirect(m_out_file, STDOUT_FILENO);
    redirect(m_err_file, STDERR_FILENO);
  }
  ~OutputCapture() { restore(); }
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  // Puts the original descriptors back (once).
  void restore() {
    if (m_saved_out < 0) return;
    flush();
    ::dup2(m_saved_out, STDOUT_FILENO);
    ::dup2(m_saved_err, STDERR_FILENO);
    ::close(m_saved_out);
    ::close(m_saved_err);
    m_saved_out = m_saved_err = -1;
  }
  std::string out() const { return read_text(m_out_file); }
  const std::filesystem::path& out_file() const { return m_out_file; }
  std::string err() const { return read_text(m_err_file); }

 private:
  static void flush() {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
  }
  static void redirect(const std::filesystem::path& file, int fd) {
    const int opened = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(opened, fd);
    ::close(opened);
  }

  std::filesystem::path m_out_file;
  std::filesystem::path m_err_file;
  int m_saved_out = -1;
  int m_saved_err = -1;
};

// A folder of its own under the temporary folder, removed with its content.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvex-log-XXXXXX").string();
    m_path = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return m_path; }

 private:
  std::filesystem::path m_path;
};

}  // namespace logging_test
