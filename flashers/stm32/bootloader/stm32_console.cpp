/*
 * Delivers the client's texts to a console callback or, without one, to the standard streams.
 * stm32_print formats its arguments and passes the finished text to stm32_puts, which picks the
 * destination. The file console plugs file_write in as that callback, with the caller's files
 * record as its context.
 */
#include "flashers/stm32/bootloader/stm32_console.hpp"

#include <cstdarg>
#include <cstdlib>

namespace {

constexpr std::size_t short_text = 256;

void file_write(void* context, Stm32ConsoleStream stream, const char* text) {
  auto* files = static_cast<Stm32FileConsole*>(context);
  FILE* file = stream == STM32_CONSOLE_OUTPUT ? files->output : files->error;
  std::fputs(text, file);
  std::fflush(file);
}

}  // namespace

void stm32_puts(const Stm32Console* console, Stm32ConsoleStream stream, const char* text) {
  if (console && console->write) {
    console->write(console->context, stream, text);
    return;
  }
  std::fputs(text, stream == STM32_CONSOLE_OUTPUT ? stdout : stderr);
}

void stm32_print(const Stm32Console* console, Stm32ConsoleStream stream, const char* format, ...) {
  char text[short_text];
  va_list args;
  va_start(args, format);
  va_list again;
  // The first vsnprintf uses up args, so a second pass for a long text needs its own copy.
  va_copy(again, args);
  const int length = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // vsnprintf returns the length without the terminator: 255 characters still fit, 256 need the
  // heap buffer.
  if (length >= 0 && static_cast<std::size_t>(length) < sizeof text) {
    stm32_puts(console, stream, text);
  } else if (length >= 0) {
    // Longer texts (the manual, a long file name) get a buffer of their own.
    if (char* long_text = static_cast<char*>(std::malloc(static_cast<std::size_t>(length) + 1))) {
      std::vsnprintf(long_text, static_cast<std::size_t>(length) + 1, format, again);
      stm32_puts(console, stream, long_text);
      std::free(long_text);
    }
  }
  va_end(again);
}

Stm32Console stm32_file_console(Stm32FileConsole* files) { return Stm32Console{file_write, files}; }
