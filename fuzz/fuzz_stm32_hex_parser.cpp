// An image file as the "Intel HEX" parser reads it: any input must be parsed or rejected with a
// result code, and a parsed image must be readable to its end within the size it reports.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "flashers/stm32/bootloader/stm32_image_parser.hpp"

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
  if (result == PARSER_OK) {
    const std::uint32_t total = hex_parser.size(state);
    std::vector<std::uint8_t> buffer(256);
    std::uint32_t read = 0;
    for (;;) {
      unsigned length = static_cast<unsigned>(buffer.size());
      if (hex_parser.read(state, buffer.data(), &length) != PARSER_OK) __builtin_trap();
      if (length == 0) break;
      read += length;
    }
    if (read != total) __builtin_trap();
  } else if (result != PARSER_INVALID_FILE) {
    __builtin_trap();
  }
  hex_parser.close(state);
  ::close(fd);
  return 0;
}
