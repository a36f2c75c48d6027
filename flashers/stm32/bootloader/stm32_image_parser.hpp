#pragma once
// Image parsers of the bootloader client: records of named operations over a parser state.
// "Intel HEX" reads only; "Raw BINARY" reads and writes ("-" is standard input or output).
#include <cstddef>
#include <cstdint>

enum ImageParserResult : int {
  PARSER_OK = 0,
  PARSER_SYSTEM_ERROR = 1,
  PARSER_INVALID_FILE = 2,
  PARSER_WRITE_ONLY = 3,
  PARSER_READ_ONLY = 4,
};

struct ImageParser {
  const char* name;
  void* (*create)();
  int (*open)(void* state, const char* filename, bool write);
  void (*close)(void* state);
  std::uint32_t (*base)(void* state);
  std::uint32_t (*size)(void* state);
  int (*read)(void* state, void* buffer, unsigned* length);
  int (*write)(void* state, const void* data, unsigned length);
};

// "OK", "System Error", "Invalid File", "Parser can only write", "Parser can only read",
// "Unknown Error".
const char* image_parser_result_text(int result);

extern const ImageParser hex_parser;
extern const ImageParser binary_parser;
