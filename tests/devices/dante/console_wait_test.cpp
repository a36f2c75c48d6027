/*
 * Runs ConsoleWait and console_lines on fixed texts, without a connection. A table case builds a
 * wait from an earlier leftover, the last command and the texts to look for, feeds it pieces until
 * one gives a match, then compares the index, the output and what remains behind the match. The
 * index is a position in the list of texts, not in the output. A separate test feeds about 200 KB
 * to check the bound on the output.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devices/dante/console_wait.hpp"

namespace {

struct WaitCase {
  std::string name;
  std::string leftover;
  std::string last_command;
  std::vector<std::string> texts;
  std::vector<std::string> received;  // pieces, fed in order until a match
  long index;                          // -1: no match after all pieces
  std::string leftover_after;
  std::string output;
  bool continues = false;  // no command since the previous wait
};
void PrintTo(const WaitCase& c, std::ostream* out) { *out << c.name; }

class ConsoleWaitCases : public testing::TestWithParam<WaitCase> {};

TEST_P(ConsoleWaitCases, MatchesAsTheModuleOutputArrives) {
  const auto& c = GetParam();
  ConsoleWait wait(c.leftover, c.last_command, c.texts, c.continues);
  long index = -1;
  // Only a continuing wait is asked before anything is fed. ContinuingWaitCountsEveryDot has no
  // pieces at all: check() finds the "." in "...", gives index 1 and leaves "..".
  if (c.continues) {
    if (const auto found = wait.check()) index = static_cast<long>(*found);
  }
  for (const auto& piece : c.received) {
    // After a match by check() the pieces stay unread, so the "Erasing Flash" piece must not show
    // up in the output.
    if (index >= 0) break;
    if (const auto found = wait.feed(piece)) {
      index = static_cast<long>(*found);
      break;
    }
  }
  EXPECT_EQ(index, c.index);
  if (index >= 0) {
    EXPECT_EQ(wait.leftover(), c.leftover_after);
    EXPECT_EQ(wait.output(), c.output);
  }
}

// The first text fed is written over the leftover from its start: "XY" over "abcdef# " gives
// "XYcdef# ". In AppendsAfterTheEchoIsGone the five bytes of "cmd\r\n" cover five of the twelve z,
// the echo is removed, and "o" and "k" go behind the seven z left.
INSTANTIATE_TEST_SUITE_P(
    Console, ConsoleWaitCases,
    testing::Values(
        WaitCase{"EchoRemovedOnce", "", "uname -n\r\n", {"# "}, {"uname -n\r\nnode\r\n# "}, 0, "", "node\r\n# "},
        WaitCase{"EchoInPieces", "", "uname -n\r\n", {"node"}, {"uname", " -n\r\n", "node"}, 0, "", "node"},
        WaitCase{"ReceivedTextOverwritesLeftover", "abcdef# ", "", {"# "}, {"XY"}, 0, "", "XYcdef# "},
        WaitCase{"LongerTextReplacesLeftover", "# old", "", {"new"}, {"brand new text"}, 0, " text", "brand new text"},
        WaitCase{"FirstListedTextWinsOverEarlierOccurrence", "", "", {"Completed", ".", "error"},
                 {"...Completed."}, 0, ".", "...Completed."},
        WaitCase{"PromptBeforeDotsInList", "", "", {"# ", "."}, {"...\r\n# "}, 0, "", "...\r\n# "},
        WaitCase{"EmptyTextMatchesAtOnce", "left", "", {"", "x"}, {"ab"}, 0, "abft", "abft"},
        WaitCase{"NothingYet", "", "", {"part_mask:"}, {"part_", "mask"}, -1, "", ""},
        WaitCase{"AppendsAfterTheEchoIsGone", "zzzzzzzzzzzz", "cmd\r\n", {"ok"}, {"cmd\r\n", "o", "k"}, 0, "",
                 "zzzzzzzok"},
        // Without a command in between, what the module printed after the previous match is kept.
        WaitCase{"ContinuingWaitFindsMarkerInLeftover", "\r\npart_mask: 0x1\r\n", "netflash4 x dnt\r\n",
                 {"part_mask:"}, {"Erasing Flash\r\nWriting file to flash\r\n......"}, 0, " 0x1\r\n",
                 "\r\npart_mask: 0x1\r\n", true},
        WaitCase{"ContinuingWaitAppends", "\r\npart_", "netflash4 x dnt\r\n", {"part_mask:"}, {"mask: 0x1"}, 0,
                 " 0x1", "\r\npart_mask: 0x1", true},
        WaitCase{"ContinuingWaitCountsEveryDot", "...", "", {"transferred", "."}, {}, 1, "..", "...", true}),
    [](const auto& info) { return info.param.name; });

// A module that prints without end: the wait keeps the newest output only, and a marker that
// arrives after it is still found.
TEST(ConsoleWaitTail, KeepsTheNewestOutputAndStillFindsTheMarker) {
  const std::string command = "netflash3 -p 69 tftp://192.0.2.10/\"module.dnt\" dnt\r\n";
  const std::vector<std::string> texts{"part_mask:"};
  ConsoleWait wait("", command, texts);
  ASSERT_FALSE(wait.feed(command));
  const std::string piece(2048, '.');
  // A hundred pieces of 2048 bytes make 204800, and the bound must hold after each piece, not just
  // at the end.
  for (int i = 0; i < 100; ++i) {
    ASSERT_FALSE(wait.feed(piece));
    ASSERT_LE(wait.output().size(), console_tail_kept) << "after piece " << i;
  }
  // The marker is split over two feeds, so cutting old output must not lose "part_" before "mask:"
  // completes it.
  ASSERT_FALSE(wait.feed("\r\nnetflash: checking image\r\npart_"));
  ASSERT_EQ(wait.feed("mask: 0x3\r\n"), 0u);
  EXPECT_EQ(wait.leftover(), " 0x3\r\n");
  EXPECT_EQ(wait.output().size(), console_tail_kept);
  EXPECT_TRUE(wait.output().ends_with(std::string(100, '.') + "\r\nnetflash: checking image\r\npart_mask: 0x3\r\n"));
}

// Empty lines are kept, and what follows the last line end counts as a line too, so "a\r\nuname
// -n\r\n" ends in an empty text.
TEST(ConsoleLines, DropTheEchoAndTrimEveryLine) {
  EXPECT_EQ(console_lines("uname -n\r\n  node-7 \r\n\r\n# ", "uname -n\r\n"),
            (std::vector<std::string>{"node-7", "", "#"}));
  // Only before the first kept line.
  EXPECT_EQ(console_lines("a\r\nuname -n\r\n", "uname -n\r\n"), (std::vector<std::string>{"a", "uname -n", ""}));
}

}  // namespace
