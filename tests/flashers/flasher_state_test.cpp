/*
 * Checks the texts flasher_state_text gives for four known states, and that values without a text,
 * here 12 and -1, come back as decimal numbers.
 */
#include <gtest/gtest.h>

#include "flashers/flasher_state.hpp"

TEST(FlasherState, EveryStateHasItsTextAndUnknownOnesShowTheirNumber) {
  EXPECT_EQ(flasher_state_text(IFlasher::State::Initializing), "Initializing...");
  EXPECT_EQ(flasher_state_text(IFlasher::State::Reading), "Reading...");
  EXPECT_EQ(flasher_state_text(IFlasher::State::Done), "DONE.");
  EXPECT_EQ(flasher_state_text(IFlasher::State::Cancelled), "CANCELLED.");
  EXPECT_EQ(flasher_state_text(static_cast<IFlasher::State>(12)), "12");
  EXPECT_EQ(flasher_state_text(static_cast<IFlasher::State>(-1)), "-1");
}
