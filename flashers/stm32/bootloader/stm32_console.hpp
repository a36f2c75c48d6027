#pragma once
// Where the bootloader client's texts go. Nothing in the client writes to the process's standard
// streams: every line (the console output a user follows and the diagnostics of a failure) goes to
// the console sink of the run, and the program that runs the client decides where it ends.
#include <cstdio>

enum Stm32ConsoleStream : int {
  STM32_CONSOLE_OUTPUT = 0,  // banner, chip information, progress lines, GPIO steps
  STM32_CONSOLE_ERROR = 1,   // failures and warnings
};

struct Stm32Console {
  // Receives each piece of text as it is printed: mostly a whole line, sometimes the start or the
  // end of one (" setting gpio 3 to 0... ", then "OK\n"). Called on the thread that runs the client;
  // it must not throw.
  void (*write)(void* context, Stm32ConsoleStream stream, const char* text);
  void* context;
};

// printf-style printing to a console. A null console (or one without write) prints to the
// process's standard output and standard error: the protocol engine's own tests rely on it.
void stm32_print(const Stm32Console* console, Stm32ConsoleStream stream, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void stm32_puts(const Stm32Console* console, Stm32ConsoleStream stream, const char* text);

// A console on two open files, each piece flushed at once (kvxboot: standard output and standard
// error). The files record must outlive the console.
struct Stm32FileConsole {
  FILE* output;
  FILE* error;
};
Stm32Console stm32_file_console(Stm32FileConsole* files);
