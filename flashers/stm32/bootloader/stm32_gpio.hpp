#pragma once
// GPIO entry and exit sequences: drive reset and boot pins (sysfs GPIO numbers, or the link's RTS,
// DTR and BREAK) before and after a bootloader run. The -i string is "entry[:exit]".
#include "flashers/stm32/bootloader/stm32_link.hpp"

// Runs the part before the first ':'; 0 on success (also without a string), 1 on failure. The steps
// are printed as console output on the link's console, failures as errors.
int run_entry_sequence(Stm32Link* link, const char* gpio_string);
// Runs the part after the first ':'; fails when there is none.
int run_exit_sequence(Stm32Link* link, const char* gpio_string);

// The sysfs GPIO tree ("/sys/class/gpio"); tests point it at a directory of their own.
void stm32_gpio_set_root(const char* root);
