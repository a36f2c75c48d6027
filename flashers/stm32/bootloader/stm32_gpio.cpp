/*
 * Plays pin sequences from one string: the part before the first ':' on entry, the part after it
 * on exit. Both go to run_sequence, which walks the characters and sends numbers to drive_gpio,
 * working on sysfs files, and the names rts, dtr and brk to the link's set_signal. Pins that
 * drive_gpio exported or turned from input go on a list, which restore undoes at the end of the
 * same sequence. The sysfs root is shared by the whole process.
 */
#include "flashers/stm32/bootloader/stm32_gpio.hpp"

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

constexpr const char* default_root = "/sys/class/gpio";
constexpr int delay_us = 100000;
constexpr int settle_us = 10;

constexpr const char* msg_start = "\nGPIO sequence start\n";
constexpr const char* msg_end = "GPIO sequence end\n\n";
constexpr const char* msg_gpio = " setting gpio %i to %i... ";
constexpr const char* msg_signal = " setting port signal %.3s to %i... ";
constexpr const char* msg_delay = " delay %i us\n";
constexpr const char* msg_ok = "OK\n";
constexpr const char* msg_error = "Error!\n";
constexpr const char* msg_bad_char = "Character '%c' is not a valid signal or separator\n";
constexpr const char* msg_bad_sequence = "Invalid sequence %.*s\n";
constexpr const char* msg_not_available = "GPIO %d not available\n";
constexpr const char* msg_open = "Cannot open file \"%s\"\n";
constexpr const char* msg_write = "Error writing in file \"%s\"\n";
constexpr const char* msg_read = "Error reading in file \"%s\"\n";
constexpr const char* msg_memory = "Out of memory\n";

std::string g_root = default_root;

// A pin to put back when the sequence ends.
struct SavedPin {
  int number;
  bool was_input;
  // Set when this sequence exported the pin itself, so that a pin exported by someone else stays
  // exported.
  bool exported;
  SavedPin* next;
};

bool write_file(const Stm32Console* console, const std::string& path, const char* text) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) {
    stm32_print(console, STM32_CONSOLE_ERROR, msg_open, path.c_str());
    return false;
  }
  const bool ok = std::fputs(text, f) >= 0;
  // fputs may only fill the buffer, so a value the kernel refuses can show up as late as fclose;
  // both results count.
  if (std::fclose(f) != 0 || !ok) {
    stm32_print(console, STM32_CONSOLE_ERROR, msg_write, path.c_str());
    return false;
  }
  return true;
}

bool drive_gpio(const Stm32Console* console, int number, int level, SavedPin** saved) {
  const std::string pin = g_root + "/gpio" + std::to_string(number);
  const std::string value = pin + "/value";
  bool exported = false;
  // A missing value file means the pin is not exported yet; it is checked again after the export,
  // since a successful write alone does not prove the pin appeared.
  if (::access(value.c_str(), F_OK) != 0) {
    if (!write_file(console, g_root + "/export", std::to_string(number).c_str())) return false;
    if (::access(value.c_str(), F_OK) != 0) {
      stm32_print(console, STM32_CONSOLE_ERROR, msg_not_available, number);
      return false;
    }
    exported = true;
  }
  if (::access(value.c_str(), W_OK) != 0) std::this_thread::sleep_for(std::chrono::microseconds(settle_us));
  const std::string direction = pin + "/direction";
  FILE* f = std::fopen(direction.c_str(), "r");
  if (!f) {
    stm32_print(console, STM32_CONSOLE_ERROR, msg_open, direction.c_str());
    return false;
  }
  // The first letter is enough: sysfs reports "in" or "out".
  const int first = std::fgetc(f);
  std::fclose(f);
  if (first == EOF) {
    stm32_print(console, STM32_CONSOLE_ERROR, msg_read, direction.c_str());
    return false;
  }
  // The pin is recorded before its direction changes, so even a failed write below gets undone. A
  // pin that was already an exported output is not recorded and keeps its new level.
  if (first == 'i' || exported) {
    auto* entry = static_cast<SavedPin*>(std::malloc(sizeof(SavedPin)));
    if (!entry) {
      stm32_puts(console, STM32_CONSOLE_ERROR, msg_memory);
      return false;
    }
    *entry = SavedPin{number, first == 'i', exported, *saved};
    *saved = entry;
  }
  // Writing "high" or "low" to direction makes the pin an output and sets its level in one step,
  // without a moment at the wrong level.
  return write_file(console, direction, level ? "high" : "low");
}

void restore(const Stm32Console* console, SavedPin* saved) {
  while (saved) {
    // The direction must be put back before the unexport, which removes the pin's directory.
    // Failures here are printed but do not change the sequence's result.
    if (saved->was_input) write_file(console, g_root + "/gpio" + std::to_string(saved->number) + "/direction", "in");
    if (saved->exported) write_file(console, g_root + "/unexport", std::to_string(saved->number).c_str());
    SavedPin* next = saved->next;
    std::free(saved);
    saved = next;
  }
}

// Stops at the first failing step. For example, "-3,dtr" drives GPIO 3 low, waits 100 ms, then
// sets DTR to 1.
int run_sequence(Stm32Link* link, const char* seq, int length) {
  const Stm32Console* console = link->console;
  stm32_puts(console, STM32_CONSOLE_OUTPUT, msg_start);
  SavedPin* saved = nullptr;
  int level = 1;
  bool ok = true;
  for (int i = 0; ok && i < length;) {
    const char c = seq[i];
    if (c == '-') {
      // A '-' needs something after it to act on, so one at the very end is refused.
      if (i + 1 >= length) {
        stm32_print(console, STM32_CONSOLE_ERROR, msg_bad_sequence, length, seq);
        ok = false;
        break;
      }
      level = 0;
      ++i;
      continue;
    }
    if (c == ',') {
      stm32_print(console, STM32_CONSOLE_OUTPUT, msg_delay, delay_us);
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
      ++i;
      continue;
    }
    if (c == '&') {
      ++i;
      continue;
    }
    bool done = false;
    if (std::isdigit(static_cast<unsigned char>(c))) {
      // atoi stops at the first character that is no digit, so it cannot read past the ':' that
      // ends the entry part; the loop below then skips the same digits.
      const int number = std::atoi(seq + i);
      while (i < length && std::isdigit(static_cast<unsigned char>(seq[i]))) ++i;
      stm32_print(console, STM32_CONSOLE_OUTPUT, msg_gpio, number, level);
      done = drive_gpio(console, number, level, &saved);
    } else if (i + 3 <= length && (std::strncmp(seq + i, "rts", 3) == 0 || std::strncmp(seq + i, "dtr", 3) == 0 ||
                                   std::strncmp(seq + i, "brk", 3) == 0)) {
      // The full names have been matched already, so the first letter tells them apart.
      const int signal = seq[i] == 'r' ? STM32_SIGNAL_RTS : seq[i] == 'd' ? STM32_SIGNAL_DTR : STM32_SIGNAL_BREAK;
      stm32_print(console, STM32_CONSOLE_OUTPUT, msg_signal, seq + i, level);
      done = link->set_signal(link, signal, level) == STM32_LINK_OK;
      i += 3;
    } else {
      stm32_print(console, STM32_CONSOLE_ERROR, msg_bad_char, c);
      ok = false;
      break;
    }
    stm32_puts(console, STM32_CONSOLE_OUTPUT, done ? msg_ok : msg_error);
    ok = done;
    // A '-' holds for one signal only: in "-3&4", GPIO 3 goes low and GPIO 4 high.
    level = 1;
  }
  // Reached after a failure too, because the loop breaks instead of returning; this also frees the
  // list.
  restore(console, saved);
  stm32_puts(console, STM32_CONSOLE_OUTPUT, msg_end);
  return ok ? 0 : 1;
}

}  // namespace

int run_entry_sequence(Stm32Link* link, const char* gpio_string) {
  if (!gpio_string || !*gpio_string) return 0;
  // A string with an exit part but no entry part counts as a failure here, unlike an absent or
  // empty string.
  if (gpio_string[0] == ':') return 1;
  const char* colon = std::strchr(gpio_string, ':');
  const int length = colon ? static_cast<int>(colon - gpio_string) : static_cast<int>(std::strlen(gpio_string));
  return run_sequence(link, gpio_string, length);
}

int run_exit_sequence(Stm32Link* link, const char* gpio_string) {
  const char* colon = gpio_string ? std::strchr(gpio_string, ':') : nullptr;
  // A null string, a missing ':' and nothing after the ':' all fail before any step runs.
  if (!colon || !colon[1]) return 1;
  return run_sequence(link, colon + 1, static_cast<int>(std::strlen(colon + 1)));
}

void stm32_gpio_set_root(const char* root) { g_root = root ? root : default_root; }
