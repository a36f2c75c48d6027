#pragma once
// Image parsers of the bootloader client: records of named operations over a parser state.
// "Intel HEX" reads only; "Raw BINARY" reads and writes ("-" is standard input or output).
#include <cstddef>
#include <cstdint>

enum ImageParserResult : int {
  PARSER_OK = 0,
  PARSER_SYSTEM_ERROR = 1,
  PARSER_INVALID_FILE = 2,   // a file of the parser's kind that cannot be read as one image
  PARSER_WRITE_ONLY = 3,
  PARSER_READ_ONLY = 4,
  PARSER_OTHER_FORMAT = 5,   // not a file of the parser's kind: another parser may read it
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
  // After an open that answered PARSER_INVALID_FILE: what is wrong and where ("line 3: checksum
  // 0x12, the record's bytes want 0x34"), or "" when the parser cannot say.
  const char* (*problem)(void* state);
};

// "OK", "System Error", "Invalid File", "Parser can only write", "Parser can only read",
// "Other File Format", "Unknown Error".
const char* image_parser_result_text(int result);

extern const ImageParser hex_parser;
extern const ImageParser binary_parser;
