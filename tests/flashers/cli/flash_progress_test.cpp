/*
 * Compares the text that the progress printer writes in its two modes: log lines that follow one
 * another, and a terminal line redrawn in place. The tests that examine output give the printer a
 * stream kept in memory, feed it reports of state, per mille, amount done, total and whether a
 * cancel is possible, and then read the stream. Expected lines are mostly built with the printer's
 * own log_line() and terminal_line(), whose layout is checked against literals separately. The
 * longer sequences therefore test which reports produce a line.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "flashers/cli/flash_progress.hpp"

namespace {

using State = IFlasher::State;

// A FILE* that writes into memory.
class MemoryFile {
 public:
  // The stream keeps the addresses of m_buffer and m_size and updates both as it is written, which
  // is why the class cannot be copied.
  MemoryFile() : m_file(open_memstream(&m_buffer, &m_size)) {}
  ~MemoryFile() {
    // The stream is closed first because closing may still write to the buffer. The buffer belongs
    // to the caller and is released with free().
    std::fclose(m_file);
    std::free(m_buffer);
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  std::FILE* get() const { return m_file; }
  std::string text() {
    // The buffer pointer and the size are valid only after a flush, and the next write may change
    // them, so the text is copied out.
    std::fflush(m_file);
    return {m_buffer, m_size};
  }

 private:
  char* m_buffer = nullptr;
  std::size_t m_size = 0;
  // Declared last so that the two members above have their initial values before open_memstream()
  // sets them. In another order those initialisers would overwrite what it stored.
  std::FILE* m_file;
};

// getline() drops the line ends, and a final one adds no empty line, so the tests put "\n" back
// before they compare.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(FlashProgressLog, OneLinePerStateChangeAndPerTenPerMille) {
  MemoryFile out;
  FlashProgressPrinter printer(out.get(), false);
  // 334 reports, of which those at 0, 10, 20 and so on up to 330 enter a new ten: 34 lines.
  for (int i = 0; i <= 333; ++i) printer.report(State::Downloading, i, i, 333, true);
  printer.report(State::Checking, 333, 0, 30, true);  // same per mille, new state
  // 334 and 339 lie in the same ten as 333, so neither gives a line. 340 begins the next ten and
  // does.
  printer.report(State::Checking, 334, 1, 30, true);
  printer.report(State::Checking, 339, 2, 30, true);
  printer.report(State::Checking, 340, 3, 30, true);
  printer.report(State::Done, 1000, 30, 30, false);

  const auto lines = lines_of(out.text());
  ASSERT_EQ(lines.size(), 34u + 1u + 1u + 1u);
  EXPECT_EQ(lines[0] + "\n", FlashProgressPrinter::log_line(State::Downloading, 0, 0, 333));
  EXPECT_EQ(lines[1] + "\n", FlashProgressPrinter::log_line(State::Downloading, 10, 10, 333));
  EXPECT_EQ(lines[33] + "\n", FlashProgressPrinter::log_line(State::Downloading, 330, 330, 333));
  EXPECT_EQ(lines[34] + "\n", FlashProgressPrinter::log_line(State::Checking, 333, 0, 30));
  EXPECT_EQ(lines[35] + "\n", FlashProgressPrinter::log_line(State::Checking, 340, 3, 30));
  EXPECT_EQ(lines[36] + "\n", FlashProgressPrinter::log_line(State::Done, 1000, 30, 30));
}

TEST(FlashProgressLog, LineShowsStatePerMilleAndAmounts) {
  EXPECT_EQ(FlashProgressPrinter::log_line(State::Programming, 712, 1536, 65536),
            "Programming...   712\u2030     1536/65536\n");
  // A state without a name is shown as its number, and a total of zero is printed as it is.
  EXPECT_EQ(FlashProgressPrinter::log_line(static_cast<State>(42), 5, 0, 0), "42                 5\u2030        0/0\n");
}

TEST(FlashProgressTerminal, RedrawsOneLineInPlaceAndEndsItBeforeAMessage) {
  MemoryFile out;
  FlashProgressPrinter printer(out.get(), true);
  printer.report(State::Checking, 500, 15, 30, true);
  printer.report(State::Checking, 500, 15, 30, true);  // nothing new to draw
  printer.report(State::Checking, 533, 16, 30, true);
  // A message first ends the line that is being redrawn. The next report then draws on a fresh
  // line, so the message stays visible.
  printer.message("Cancel requested.");
  printer.report(State::Cancelled, 1000, 30, 30, false);
  printer.message("Cancelled.");

  // The bar has 30 cells: 500 per mille fills 500 * 30 / 1000 = 15 of them.
  const std::string half = "[" + std::string(15, '#') + std::string(15, '.') + "]";
  // "\r" goes back to the start of the line and "\x1b[K" clears from the cursor to its end, so
  // nothing of a longer earlier line remains.
  const std::string expected = "\r" + FlashProgressPrinter::terminal_line(State::Checking, 500, 15, 30) + "\x1b[K" +
                               "\r" + FlashProgressPrinter::terminal_line(State::Checking, 533, 16, 30) + "\x1b[K" +
                               "\nCancel requested.\n" + "\r" +
                               FlashProgressPrinter::terminal_line(State::Cancelled, 1000, 30, 30) + "\x1b[K" +
                               "\nCancelled.\n";
  EXPECT_EQ(out.text(), expected);
  EXPECT_EQ(FlashProgressPrinter::terminal_line(State::Checking, 500, 15, 30),
            "Checking...     " + half + "  500\u2030       15/30");
}

TEST(FlashProgressTerminal, BarStaysWithinItsWidthForOutOfRangeValues) {
  const std::string empty = "[" + std::string(30, '.') + "]";
  const std::string full = "[" + std::string(30, '#') + "]";
  // The bar follows the per mille and not the amounts, which are 0 of 0 here. -7 is drawn as an
  // empty bar, and 1200, which would come to 36 cells, as the full 30.
  EXPECT_NE(FlashProgressPrinter::terminal_line(State::Reading, -7, 0, 0).find(empty), std::string::npos);
  EXPECT_NE(FlashProgressPrinter::terminal_line(State::Reading, 1200, 0, 0).find(full), std::string::npos);
}

TEST(FlashProgressPrinter, RemembersWhetherTheLastReportWasCancellable) {
  MemoryFile out;
  FlashProgressPrinter printer(out.get(), false);
  // Before the first report there is nothing to cancel, so the answer starts as false.
  EXPECT_FALSE(printer.cancellable());
  printer.report(State::Downloading, 0, 0, 30, true);
  EXPECT_TRUE(printer.cancellable());
  printer.report(State::Programming, 666, 0, 30, false);
  EXPECT_FALSE(printer.cancellable());
}

}  // namespace
