#pragma once
// The text matching of one wait for a module's console output: the module's output arrives in
// pieces of any size; the wait writes them into a buffer that starts with the previous wait's
// leftover, drops the echo of the last command once, and looks for the awaited texts.
//
// A wait that follows a command writes the module's answer over the leftover, so the prompt that
// preceded the command cannot end the wait. A wait that continues the same output (no command
// since the previous wait) appends to the leftover instead and looks at it before anything new
// arrives: that text is output the module printed after the previous match, and a marker in it
// (say "part_mask:" in the same burst as "transferred") must not be lost.
//
// The buffer keeps only the newest console_tail_kept bytes, however much the module prints: a
// module that prints without end costs a fixed amount of memory and of searching per piece.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The most of a wait's output that is kept (its end); far more than any awaited text or answer.
inline constexpr std::size_t console_tail_kept = 64 * 1024;

class ConsoleWait {
 public:
  // texts: at least one; an empty text matches at the start of the buffer. continues: no command
  // has been sent since the previous wait.
  ConsoleWait(std::string leftover, const std::string& last_command, const std::vector<std::string>& texts,
              bool continues = false);

  // Looks for the texts in what the buffer holds already (a continuing wait's leftover).
  std::optional<std::size_t> check() { return feed({}); }

  // Writes one received text at the write position (after a command: over the leftover, growing
  // the buffer where it runs past its end; in a continuing wait: after it), removes the echo of
  // the last command once the buffer begins with it, drops what lies before the newest
  // console_tail_kept bytes, then looks for the texts in list order. Returns the index of the
  // first text of the list that occurs, or nullopt.
  std::optional<std::size_t> feed(std::string_view received);

  // After a match: the part of the buffer after the matched occurrence, and the whole buffer.
  const std::string& leftover() const { return m_leftover; }
  const std::string& output() const { return m_buffer; }

 private:
  std::string m_buffer;
  std::size_t m_write = 0;
  bool m_echo_removed = false;
  const std::string& m_last_command;
  const std::vector<std::string>& m_texts;
  std::string m_leftover;
};

// The output as lines: split at line feeds, white space trimmed from both ends; while no line has
// been kept, a line that with a line feed appended equals the last command (its echo) is dropped.
std::vector<std::string> console_lines(const std::string& output, const std::string& last_command);
