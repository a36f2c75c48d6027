/*
 * Blocks the calling thread with nanosleep, restarting on the unslept remainder when a signal
 * interrupts.
 */
#include "flashers/sleep.hpp"

#include <cerrno>
#include <ctime>

void sleep_ms(long milliseconds) {
  if (milliseconds <= 0) {
    return;
  }
  timespec remaining{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}
