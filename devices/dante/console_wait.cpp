/*
 * Matches awaited texts against console output that arrives in pieces, and splits finished output
 * into lines. Each piece is written at m_write, then the echo is removed, the buffer is cut to its
 * limit and the texts are searched, in that order. A match stores the rest of the buffer as the
 * leftover for the next wait.
 */
#include "devices/dante/console_wait.hpp"

#include <algorithm>
#include <utility>

// The command and the texts are kept by reference and must outlive the wait.
ConsoleWait::ConsoleWait(std::string leftover, const std::string& last_command, const std::vector<std::string>& texts,
                         bool continues)
    : m_buffer(std::move(leftover)), m_last_command(last_command), m_texts(texts) {
  if (continues) {
    // The echo went before the previous match; new text follows what is left.
    m_write = m_buffer.size();
    m_echo_removed = true;
  }
}

std::optional<std::size_t> ConsoleWait::feed(std::string_view received) {
  // With a leftover of 2 bytes and m_write at 0, a piece of 5 bytes replaces those 2 and grows the
  // buffer to 5.
  const std::size_t overlap = std::min(received.size(), m_buffer.size() - m_write);
  m_buffer.replace(m_write, overlap, received);
  m_write += received.size();
  if (!m_echo_removed && m_buffer.starts_with(m_last_command)) {
    m_buffer.erase(0, m_last_command.size());
    m_write = m_buffer.size();
    m_echo_removed = true;
  }
  if (m_buffer.size() > console_tail_kept) {
    const std::size_t dropped = m_buffer.size() - console_tail_kept;
    m_buffer.erase(0, dropped);
    m_write = m_write > dropped ? m_write - dropped : 0;
    // The echo comes first; what begins the buffer now is output from long after it.
    m_echo_removed = true;
  }
  // List order decides, not the position in the buffer, so callers put the more telling text
  // first.
  for (std::size_t index = 0; index < m_texts.size(); ++index) {
    const std::size_t at = m_buffer.find(m_texts[index]);
    if (at != std::string::npos) {
      m_leftover = m_buffer.substr(at + m_texts[index].size());
      return index;
    }
  }
  return std::nullopt;
}

std::vector<std::string> console_lines(const std::string& output, const std::string& last_command) {
  constexpr std::string_view white = " \t\r\n\v\f";
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = output.find('\n', start);
    const std::string line = output.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // The carriage return is still on the line here, so "uname -n\r" matches the command "uname
    // -n\r\n". Trimming first would break the comparison.
    if (!(lines.empty() && line + '\n' == last_command)) {
      const std::size_t first = line.find_first_not_of(white);
      lines.push_back(first == std::string::npos ? std::string()
                                                 : line.substr(first, line.find_last_not_of(white) - first + 1));
    }
    // Text after the last line feed counts as a line too: "a\nb\n" gives "a", "b" and an empty
    // line.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}
