// The Dante flasher's wait for console texts over arbitrary module output: random leftover, last
// command, awaited texts, whether a command came since the previous wait, and output pieces; then
// the output's lines.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "devices/dante/console_wait.hpp"

namespace {

// Takes a length-prefixed piece (first byte: length) off the front of the input.
std::string take(std::string_view& input) {
  if (input.empty()) return {};
  const std::size_t length = std::min<std::size_t>(static_cast<unsigned char>(input[0]), input.size() - 1);
  std::string piece(input.substr(1, length));
  input.remove_prefix(1 + length);
  return piece;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string leftover = take(input);
  const std::string last_command = take(input);
  std::vector<std::string> texts{take(input)};
  const std::string second = take(input);
  if (!second.empty()) texts.push_back(second);
  const bool continues = !input.empty() && (input[0] & 1);
  if (!input.empty()) input.remove_prefix(1);
  ConsoleWait wait(leftover, last_command, texts, continues);
  bool first = continues;
  while (first || !input.empty()) {
    const auto index = first ? wait.check() : wait.feed(take(input));
    first = false;
    if (index) {
      if (*index >= texts.size()) __builtin_trap();
      const std::string& text = texts[*index];
      const std::string& output = wait.output();
      const std::string& rest = wait.leftover();
      // The leftover is the end of the output and follows an occurrence of the matched text.
      if (rest.size() > output.size() || output.compare(output.size() - rest.size(), rest.size(), rest) != 0) {
        __builtin_trap();
      }
      if (output.substr(0, output.size() - rest.size()).rfind(text) == std::string::npos) __builtin_trap();
      for (const auto& line : console_lines(output, last_command)) {
        if (line.find('\n') != std::string::npos) __builtin_trap();
      }
      // A continuing wait keeps all that was left over in front of what arrived.
      if (continues && !output.starts_with(leftover)) __builtin_trap();
      break;
    }
  }
  return 0;
}
