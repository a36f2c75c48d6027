// stdostream_redirector: everything written to the stream while it lives reaches the handler line
// by line, and the stream is back afterwards. Each test ends the redirection before asserting.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "flashers/stm32/stdostream_redirector.hpp"

TEST(StdostreamRedirector, HandsOverEveryLineWrittenByAnyMeans) {
  std::vector<std::string> lines;
  {
    stdostream_redirector redirect(stdout, [&](const std::string& line) { lines.push_back(line); });
    std::printf("first %d\n", 1);
    ASSERT_EQ(::write(STDOUT_FILENO, "raw\n", 4), 4);
    std::thread([] { std::fputs("from a thread\n", stdout); }).join();
    std::fputs(std::string(300, 'x').c_str(), stdout);
    std::fputs("\nno line end", stdout);
  }
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "first 1\n");
  EXPECT_EQ(lines[1], "raw\n");
  EXPECT_EQ(lines[2], "from a thread\n");
  EXPECT_EQ(lines[3], std::string(255, 'x'));  // a long line arrives in pieces
  EXPECT_EQ(lines[4], std::string(45, 'x') + "\n");
  EXPECT_EQ(lines[5], "no line end");
}

TEST(StdostreamRedirector, StreamIsRestoredAndBothStreamsCanBeRedirectedTogether) {
  std::string out;
  std::string err;
  const int fd_before = ::dup(STDERR_FILENO);
  {
    stdostream_redirector o(stdout, [&](const std::string& line) { out += line; });
    stdostream_redirector e(stderr, [&](const std::string& line) { err += line; });
    std::fputs("to out\n", stdout);
    std::fputs("to err\n", stderr);
  }
  EXPECT_EQ(out, "to out\n");
  EXPECT_EQ(err, "to err\n");
  // Descriptor 2 leads where it did before: the same open file as the copy taken beforehand.
  struct stat now {}, before {};
  ASSERT_EQ(::fstat(STDERR_FILENO, &now), 0);
  ASSERT_EQ(::fstat(fd_before, &before), 0);
  EXPECT_EQ(now.st_ino, before.st_ino);
  EXPECT_EQ(now.st_dev, before.st_dev);
  ::close(fd_before);
}
