// The retransmission time-out of the TFTP server: follows the round trip within its bounds, backs
// off on repeats, and obeys a new upper bound at once.
#include <chrono>

#include <gtest/gtest.h>

#include "flashers/dante/retransmission_timeout.hpp"

namespace {

using namespace std::chrono_literals;
using tftp::retransmission_timeout;

TEST(RetransmissionTimeout, FollowsTheRoundTripWithinItsBounds) {
  retransmission_timeout timeout(20ms, 1s, 1s);
  EXPECT_EQ(timeout.current(), 1s) << "before the first sample";
  timeout.sample(100ms);  // mean 100, deviation 50: 100 + 4 * 50
  EXPECT_EQ(timeout.current(), 300ms);
  timeout.sample(100ms);  // deviation 37.5: 100 + 150
  EXPECT_EQ(timeout.current(), 250ms);
  for (int i = 0; i < 100; ++i) timeout.sample(50us);
  EXPECT_EQ(timeout.current(), 20ms) << "a loopback round trip stays at the lower bound";
  timeout.sample(10s);
  EXPECT_EQ(timeout.current(), 1s) << "a huge round trip stays at the upper bound";
}

TEST(RetransmissionTimeout, BacksOffToTheUpperBoundAndASampleBringsItBack) {
  retransmission_timeout timeout(20ms, 1s, 1s);
  for (int i = 0; i < 100; ++i) timeout.sample(1ms);
  ASSERT_EQ(timeout.current(), 20ms);
  timeout.back_off();
  EXPECT_EQ(timeout.current(), 40ms);
  for (int i = 0; i < 10; ++i) timeout.back_off();
  EXPECT_EQ(timeout.current(), 1s);
  timeout.sample(1ms);
  EXPECT_EQ(timeout.current(), 20ms);
}

}  // namespace
