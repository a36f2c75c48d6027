/*
 * Turns a baud rate into its index in the shared table, so 9600 gives 4.
 */
#include "flashers/stm32/bootloader/stm32_link.hpp"

int stm32_baud_index(long rate) {
  if (rate == 0) return STM32_BAUD_NONE;
  for (int i = 0; i < STM32_BAUD_COUNT; ++i) {
    if (stm32_baud_rates[i] == rate) return i;
  }
  return STM32_BAUD_INVALID;
}
