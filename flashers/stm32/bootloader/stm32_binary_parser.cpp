// Image parser "Raw BINARY": the file as it is, based at 0; "-" is standard input or output.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "flashers/stm32/bootloader/stm32_image_parser.hpp"

namespace {

struct BinaryState {
  int fd = -1;
  bool write = false;
  struct stat status = {};
};

bool is_stdio(const char* filename) { return std::strcmp(filename, "-") == 0; }

void* binary_create() { return new (std::nothrow) BinaryState; }

int binary_open(void* state, const char* filename, bool write) {
  auto* s = static_cast<BinaryState*>(state);
  s->write = write;
  if (write) {
    s->fd = is_stdio(filename) ? STDOUT_FILENO : ::open(filename, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    return s->fd < 0 ? PARSER_SYSTEM_ERROR : PARSER_OK;
  }
  if (is_stdio(filename)) {
    s->fd = STDIN_FILENO;
    s->status.st_size = 0;
    return PARSER_OK;
  }
  if (::stat(filename, &s->status) != 0) return PARSER_INVALID_FILE;
  s->fd = ::open(filename, O_RDONLY);
  return s->fd < 0 ? PARSER_SYSTEM_ERROR : PARSER_OK;
}

void binary_close(void* state) {
  auto* s = static_cast<BinaryState*>(state);
  if (s->fd > STDERR_FILENO) ::close(s->fd);
  delete s;
}

std::uint32_t binary_base(void*) { return 0; }

std::uint32_t binary_size(void* state) { return static_cast<std::uint32_t>(static_cast<BinaryState*>(state)->status.st_size); }

int binary_read(void* state, void* buffer, unsigned* length) {
  auto* s = static_cast<BinaryState*>(state);
  if (s->write) return PARSER_WRITE_ONLY;
  auto* out = static_cast<std::uint8_t*>(buffer);
  unsigned done = 0;
  while (done < *length) {
    const ssize_t got = ::read(s->fd, out + done, *length - done);
    if (got < 0) return PARSER_SYSTEM_ERROR;
    if (got == 0) break;
    done += static_cast<unsigned>(got);
  }
  *length = done;
  return PARSER_OK;
}

int binary_write(void* state, const void* data, unsigned length) {
  auto* s = static_cast<BinaryState*>(state);
  if (!s->write) return PARSER_READ_ONLY;
  const auto* in = static_cast<const std::uint8_t*>(data);
  unsigned done = 0;
  while (done < length) {
    const ssize_t sent = ::write(s->fd, in + done, length - done);
    if (sent <= 0) return PARSER_SYSTEM_ERROR;
    done += static_cast<unsigned>(sent);
  }
  return PARSER_OK;
}

}  // namespace

const ImageParser binary_parser = {"Raw BINARY", binary_create, binary_open, binary_close, binary_base,
                                   binary_size, binary_read, binary_write};
