// An image file as the "Intel HEX" parser reads it: any input must be parsed or rejected with a
// result code; a file is another parser's exactly when its first character other than a line end
// is not ':'; a parsed image must be readable to its end within the size it reports; and a rejected
// file must leave nothing to write.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "flashers/stm32/bootloader/stm32_image_parser.hpp"

namespace {

bool starts_like_hex(const std::uint8_t* data, std::size_t size) {
  std::size_t i = 0;
  while (i < size && (data[i] == '\r' || data[i] == '\n')) ++i;
  return i < size && data[i] == ':';
}

// Reads the parser to its end in pieces; the number of bytes it delivered.
std::uint32_t read_all(void* state) {
  std::vector<std::uint8_t> buffer(256);
  std::uint32_t read = 0;
  for (;;) {
    unsigned length = static_cast<unsigned>(buffer.size());
    if (hex_parser.read(state, buffer.data(), &length) != PARSER_OK) __builtin_trap();
    if (length == 0) return read;
    read += length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = memfd_create("image.hex", 0);
  if (fd < 0) return 0;
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) {
      ::close(fd);
      return 0;
    }
    done += static_cast<std::size_t>(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  void* state = hex_parser.create();
  const int result = hex_parser.open(state, path.c_str(), false);
  if ((result == PARSER_OTHER_FORMAT) == starts_like_hex(data, size)) __builtin_trap();
  if (result == PARSER_OK) {
    if (read_all(state) != hex_parser.size(state)) __builtin_trap();
  } else if (result == PARSER_INVALID_FILE || result == PARSER_OTHER_FORMAT) {
    // Refused: no bytes to write, whatever the parse had gathered before it stopped.
    if (hex_parser.size(state) != 0 || hex_parser.base(state) != 0 || read_all(state) != 0) __builtin_trap();
    if (result == PARSER_INVALID_FILE && hex_parser.problem(state)[0] == '\0') __builtin_trap();
  } else {
    __builtin_trap();
  }
  hex_parser.close(state);
  ::close(fd);
  return 0;
}
