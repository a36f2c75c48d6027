// Image parser "Intel HEX": reads the whole file at open into one buffer from the base address on.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "flashers/stm32/bootloader/stm32_image_parser.hpp"

namespace {

constexpr std::uint8_t fill_byte = 0xFF;
// Gaps larger than this are not padded into memory: no flash is that large.
constexpr std::size_t max_image_size = 64u << 20;

struct HexState {
  std::vector<std::uint8_t> data;
  std::size_t position = 0;
  std::uint32_t base = 0;
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads `digits` hexadecimal characters at `p` into `value`.
bool hex_value(const char*& p, const char* end, int digits, unsigned& value) {
  if (end - p < digits) return false;
  value = 0;
  for (int i = 0; i < digits; ++i) {
    const int d = hex_digit(p[i]);
    if (d < 0) return false;
    value = value << 4 | static_cast<unsigned>(d);
  }
  p += digits;
  return true;
}

// Parses the whole text; PARSER_OK or PARSER_INVALID_FILE.
int parse(HexState* s, const char* p, const char* end) {
  bool base_set = false;
  bool have_data = false;
  // Absolute address that record offsets count from (set by types 2 and 4).
  std::int64_t segment = 0;
  while (p < end) {
    if (*p == '\r' || *p == '\n') {
      ++p;
      continue;
    }
    if (*p++ != ':') return PARSER_INVALID_FILE;
    unsigned count = 0, offset = 0, type = 0;
    if (!hex_value(p, end, 2, count) || !hex_value(p, end, 4, offset) || !hex_value(p, end, 2, type)) {
      return PARSER_INVALID_FILE;
    }
    std::uint8_t record[256];
    unsigned sum = count + (offset >> 8) + (offset & 0xFF) + type;
    for (unsigned i = 0; i < count; ++i) {
      unsigned byte = 0;
      if (!hex_value(p, end, 2, byte)) return PARSER_INVALID_FILE;
      record[i] = static_cast<std::uint8_t>(byte);
      sum += byte;
    }
    unsigned checksum = 0;
    if (!hex_value(p, end, 2, checksum)) return PARSER_INVALID_FILE;
    if (static_cast<std::uint8_t>(0x100 - (sum & 0xFF)) != checksum) return PARSER_INVALID_FILE;

    if (type == 0) {
      if (!have_data) {
        s->base |= offset;
        base_set = true;
        have_data = true;
      }
      const std::int64_t at = segment + offset - std::int64_t{s->base};
      // A record that goes backwards or overlaps data already read cannot be placed: the file is
      // not one image, and placing it would mean writing outside the buffer's data.
      if (at < static_cast<std::int64_t>(s->data.size())) return PARSER_INVALID_FILE;
      if (at + count > static_cast<std::int64_t>(max_image_size)) return PARSER_INVALID_FILE;
      s->data.resize(static_cast<std::size_t>(at), fill_byte);
      s->data.insert(s->data.end(), record, record + count);
    } else if (type == 2 || type == 4) {
      if (count != 2) return PARSER_INVALID_FILE;
      const std::uint32_t value = (std::uint32_t{record[0]} << 8) | record[1];
      const std::uint32_t address = type == 2 ? value * 16 : value << 16;
      segment = address;
      if (!base_set && !have_data) {
        s->base = address;
        base_set = true;
        continue;
      }
      if (address < s->base) return PARSER_INVALID_FILE;
      const std::size_t pad = address - s->base;
      if (pad > max_image_size) return PARSER_INVALID_FILE;
      if (s->data.size() < pad) s->data.resize(pad, fill_byte);
    } else if (type == 1) {
      return PARSER_OK;
    }
  }
  return PARSER_OK;
}

void* hex_create() { return new (std::nothrow) HexState; }

int hex_open(void* state, const char* filename, bool write) {
  if (write) return PARSER_READ_ONLY;
  auto* s = static_cast<HexState*>(state);
  const int fd = ::open(filename, O_RDONLY);
  if (fd < 0) return PARSER_SYSTEM_ERROR;
  std::vector<char> text;
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0) {
      ::close(fd);
      return PARSER_SYSTEM_ERROR;
    }
    if (got == 0) break;
    text.insert(text.end(), chunk, chunk + got);
  }
  ::close(fd);
  const int result = parse(s, text.data(), text.data() + text.size());
  if (result != PARSER_OK) {
    s->data.clear();
    s->base = 0;
  }
  return result;
}

void hex_close(void* state) { delete static_cast<HexState*>(state); }
std::uint32_t hex_base(void* state) { return static_cast<HexState*>(state)->base; }
std::uint32_t hex_size(void* state) { return static_cast<std::uint32_t>(static_cast<HexState*>(state)->data.size()); }

int hex_read(void* state, void* buffer, unsigned* length) {
  auto* s = static_cast<HexState*>(state);
  const std::size_t left = s->data.size() - s->position;
  const std::size_t n = *length < left ? *length : left;
  std::memcpy(buffer, s->data.data() + s->position, n);
  s->position += n;
  *length = static_cast<unsigned>(n);
  return PARSER_OK;
}

int hex_write(void*, const void*, unsigned) { return PARSER_READ_ONLY; }

}  // namespace

const ImageParser hex_parser = {"Intel HEX", hex_create, hex_open, hex_close, hex_base, hex_size, hex_read, hex_write};
