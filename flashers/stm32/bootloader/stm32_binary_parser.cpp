// Image parser "Raw BINARY": the file as it is, based at 0; "-" is standard input or output.
// Standard input is read whole at open, so that its size is known before anything is erased.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "flashers/stm32/bootloader/stm32_image_parser.hpp"

namespace {

// More than any flash holds: standard input beyond it is refused rather than kept in memory.
constexpr std::size_t max_input_size = 64u << 20;
constexpr const char* why_input_too_large = "standard input holds more than 64 MiB";

struct BinaryState {
  // Stays -1 when standard input is buffered, so binary_close has nothing to close.
  int fd = -1;
  bool write = false;
  std::uint32_t size = 0;
  bool buffered = false;              // standard input, read whole at open
  std::vector<std::uint8_t> input;
  std::size_t position = 0;
  // Points to constant text, so nobody frees it; set when standard input is refused for its size.
  const char* problem = "";
};

bool is_stdio(const char* filename) { return std::strcmp(filename, "-") == 0; }

// Gives null instead of throwing when memory runs out; binary_close frees the state.
void* binary_create() { return new (std::nothrow) BinaryState; }

int read_standard_input(BinaryState* s) {
  s->buffered = true;
  std::uint8_t chunk[4096];
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (got < 0) return PARSER_SYSTEM_ERROR;
    if (got == 0) break;
    // Checked before the chunk is added, so the buffer never grows past the limit: exactly 64 MiB
    // is accepted, one byte more is refused. This also keeps the size within 32 bits.
    if (s->input.size() + static_cast<std::size_t>(got) > max_input_size) {
      s->input.clear();
      s->problem = why_input_too_large;
      return PARSER_INVALID_FILE;
    }
    s->input.insert(s->input.end(), chunk, chunk + got);
  }
  s->size = static_cast<std::uint32_t>(s->input.size());
  return PARSER_OK;
}

int binary_open(void* state, const char* filename, bool write) {
  auto* s = static_cast<BinaryState*>(state);
  s->write = write;
  if (write) {
    // An existing output file is emptied here, before the first write.
    s->fd = is_stdio(filename) ? STDOUT_FILENO : ::open(filename, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    return s->fd < 0 ? PARSER_SYSTEM_ERROR : PARSER_OK;
  }
  if (is_stdio(filename)) return read_standard_input(s);
  struct stat status = {};
  if (::stat(filename, &status) != 0) return PARSER_INVALID_FILE;
  // A file past 4 GiB keeps a size that no memory has room for, rather than a wrapped one.
  const auto bytes = static_cast<unsigned long long>(status.st_size);
  // Without the cap a file of 4 GiB + 5 bytes would report a size of 5 and seem to fit.
  s->size = bytes > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(bytes);
  s->fd = ::open(filename, O_RDONLY);
  return s->fd < 0 ? PARSER_SYSTEM_ERROR : PARSER_OK;
}

void binary_close(void* state) {
  auto* s = static_cast<BinaryState*>(state);
  // Leaves the three standard descriptors open, as they belong to the process, and also skips the
  // unset -1.
  if (s->fd > STDERR_FILENO) ::close(s->fd);
  delete s;
}

std::uint32_t binary_base(void*) { return 0; }

std::uint32_t binary_size(void* state) { return static_cast<BinaryState*>(state)->size; }

// On entry length is the room in the buffer, on return the bytes delivered; fewer than asked, down
// to 0, means the end of the input.
int binary_read(void* state, void* buffer, unsigned* length) {
  auto* s = static_cast<BinaryState*>(state);
  if (s->write) return PARSER_WRITE_ONLY;
  auto* out = static_cast<std::uint8_t*>(buffer);
  if (s->buffered) {
    const std::size_t left = s->input.size() - s->position;
    // With 100 bytes left and 256 asked for, 100 are copied and the next call returns 0.
    const std::size_t n = *length < left ? *length : left;
    std::copy_n(s->input.begin() + static_cast<std::ptrdiff_t>(s->position), n, out);
    s->position += n;
    *length = static_cast<unsigned>(n);
    return PARSER_OK;
  }
  unsigned done = 0;
  while (done < *length) {
    // One read may return less than asked before the end of the file, so the loop goes on until
    // the buffer is full or read gives 0.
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
    // A write may take only part of the data, and the loop sends the rest. Zero counts as failure,
    // since repeating it might never end.
    if (sent <= 0) return PARSER_SYSTEM_ERROR;
    done += static_cast<unsigned>(sent);
  }
  return PARSER_OK;
}

const char* binary_problem(void* state) { return static_cast<BinaryState*>(state)->problem; }

}  // namespace

// Filled by position, so the functions must keep the order of ImageParser's members.
const ImageParser binary_parser = {"Raw BINARY", binary_create, binary_open, binary_close, binary_base,
                                   binary_size,  binary_read,   binary_write, binary_problem};
