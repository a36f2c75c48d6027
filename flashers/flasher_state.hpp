#pragma once
// The status text of each flasher state, as the programming page and the command line show it.
#include <string>

#include "flashers/iflasher.hpp"

// "Initializing...", "Downloading...", ... "DONE.", "CANCELLED."; a state outside the enumeration
// gives its number, so an unexpected report is still visible.
std::string flasher_state_text(IFlasher::State state);
