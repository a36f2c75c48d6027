/*
 * Turns a flasher state into its display text by using the state's number as an index into one
 * table, so the table's order has to follow the enumeration.
 */
#include "flashers/flasher_state.hpp"

#include <array>
#include <string_view>

namespace {
constexpr std::array<std::string_view, 9> state_texts = {
    "Initializing...", "Downloading...", "Checking...", "Programming...", "Erasing...",
    "Verifying...",    "Reading...",     "DONE.",       "CANCELLED.",
};
}  // namespace

std::string flasher_state_text(IFlasher::State state) {
  const auto index = static_cast<int>(state);
  if (index >= 0 && index < static_cast<int>(state_texts.size())) {
    return std::string(state_texts[static_cast<std::size_t>(index)]);
  }
  return std::to_string(index);
}
