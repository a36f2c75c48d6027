/*
 * Turns a parser result code into a fixed text for messages; a code it does not know gives
 * "Unknown Error", so the result is never null.
 */
#include "flashers/stm32/bootloader/stm32_image_parser.hpp"

const char* image_parser_result_text(int result) {
  switch (result) {
    case PARSER_OK: return "OK";
    case PARSER_SYSTEM_ERROR: return "System Error";
    case PARSER_INVALID_FILE: return "Invalid File";
    case PARSER_WRITE_ONLY: return "Parser can only write";
    case PARSER_READ_ONLY: return "Parser can only read";
    case PARSER_OTHER_FORMAT: return "Other File Format";
    default: return "Unknown Error";
  }
}
