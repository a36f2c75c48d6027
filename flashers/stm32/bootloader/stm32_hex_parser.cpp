// Image parser "Intel HEX": reads the whole file at open into one buffer from the base address on.
// A file is Intel HEX when its first character other than a line end is ':'; such a file is read
// whole or refused whole, never handed on to another parser.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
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
constexpr std::size_t problem_size = 128;

constexpr const char* problem_format = "line %u: %s";
constexpr const char* problem_checksum_format = "line %u: checksum 0x%02X, the record's bytes want 0x%02X";
constexpr const char* why_no_colon = "a record must start with ':'";
constexpr const char* why_cut = "the record is cut short or holds a character that is no hexadecimal digit";
constexpr const char* why_address_length = "an address record must hold two bytes";
constexpr const char* why_backwards = "the data goes back to an address the file has already filled";
constexpr const char* why_below_base = "the address lies below the image's start";
constexpr const char* why_too_large = "the image would span more than 64 MiB";

struct HexState {
  std::vector<std::uint8_t> data;
  std::size_t position = 0;
  std::uint32_t base = 0;
  char problem[problem_size] = {};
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

// True when the first character other than a line end is ':'.
bool looks_like_hex(const char* p, const char* end) {
  while (p < end && (*p == '\r' || *p == '\n')) ++p;
  return p < end && *p == ':';
}

// Refuses the file, keeping what is wrong and where for `problem`.
int invalid(HexState* s, unsigned line, const char* why) {
  std::snprintf(s->problem, sizeof s->problem, problem_format, line, why);
  return PARSER_INVALID_FILE;
}

// Parses the whole text; PARSER_OK or PARSER_INVALID_FILE.
int parse(HexState* s, const char* p, const char* end) {
  bool base_set = false;
  bool have_data = false;
  unsigned line = 1;
  // Absolute address that record offsets count from (set by types 2 and 4).
  std::int64_t segment = 0;
  while (p < end) {
    if (*p == '\r' || *p == '\n') {
      if (*p++ == '\n') ++line;
      continue;
    }
    if (*p++ != ':') return invalid(s, line, why_no_colon);
    unsigned count = 0, offset = 0, type = 0;
    if (!hex_value(p, end, 2, count) || !hex_value(p, end, 4, offset) || !hex_value(p, end, 2, type)) {
      return invalid(s, line, why_cut);
    }
    std::uint8_t record[256];
    unsigned sum = count + (offset >> 8) + (offset & 0xFF) + type;
    for (unsigned i = 0; i < count; ++i) {
      unsigned byte = 0;
      if (!hex_value(p, end, 2, byte)) return invalid(s, line, why_cut);
      record[i] = static_cast<std::uint8_t>(byte);
      sum += byte;
    }
    unsigned checksum = 0;
    if (!hex_value(p, end, 2, checksum)) return invalid(s, line, why_cut);
    const unsigned wanted = static_cast<std::uint8_t>(0x100 - (sum & 0xFF));
    if (wanted != checksum) {
      std::snprintf(s->problem, sizeof s->problem, problem_checksum_format, line, checksum, wanted);
      return PARSER_INVALID_FILE;
    }

    if (type == 0) {
      if (!have_data) {
        s->base |= offset;
        base_set = true;
        have_data = true;
      }
      const std::int64_t at = segment + offset - std::int64_t{s->base};
      // A record that goes backwards or overlaps data already read cannot be placed: the file is
      // not one image, and placing it would mean writing outside the buffer's data.
      if (at < static_cast<std::int64_t>(s->data.size())) return invalid(s, line, why_backwards);
      if (at + count > static_cast<std::int64_t>(max_image_size)) return invalid(s, line, why_too_large);
      s->data.resize(static_cast<std::size_t>(at), fill_byte);
      s->data.insert(s->data.end(), record, record + count);
    } else if (type == 2 || type == 4) {
      if (count != 2) return invalid(s, line, why_address_length);
      const std::uint32_t value = (std::uint32_t{record[0]} << 8) | record[1];
      const std::uint32_t address = type == 2 ? value * 16 : value << 16;
      segment = address;
      if (!base_set && !have_data) {
        s->base = address;
        base_set = true;
        continue;
      }
      if (address < s->base) return invalid(s, line, why_below_base);
      const std::size_t pad = address - s->base;
      if (pad > max_image_size) return invalid(s, line, why_too_large);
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
  const char* begin = text.data();
  const char* end = begin + text.size();
  const int result = looks_like_hex(begin, end) ? parse(s, begin, end) : PARSER_OTHER_FORMAT;
  if (result != PARSER_OK) {
    // Nothing of a refused file is left to read.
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
  // An image with no data has no buffer to copy from.
  std::copy_n(s->data.begin() + static_cast<std::ptrdiff_t>(s->position), n, static_cast<std::uint8_t*>(buffer));
  s->position += n;
  *length = static_cast<unsigned>(n);
  return PARSER_OK;
}

int hex_write(void*, const void*, unsigned) { return PARSER_READ_ONLY; }

const char* hex_problem(void* state) { return static_cast<HexState*>(state)->problem; }

}  // namespace

const ImageParser hex_parser = {"Intel HEX", hex_create, hex_open,  hex_close,  hex_base,
                                hex_size,    hex_read,   hex_write, hex_problem};
