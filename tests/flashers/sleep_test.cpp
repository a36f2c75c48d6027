/*
 * Checks that sleep_ms outlasts signals: a second thread interrupts the sleeping test thread with
 * SIGUSR1 while a steady clock measures how long the sleep took.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "flashers/sleep.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::atomic<int> interruptions{0};

void count_interruption(int) { interruptions.fetch_add(1); }

// A signal handler installed without SA_RESTART makes nanosleep return early; the sleep must still
// last its whole interval.
TEST(SleepMs, SleepsTheWholeIntervalThroughSignalInterruptions) {
  struct sigaction action {};
  action.sa_handler = count_interruption;
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  const pthread_t sleeper = pthread_self();
  // Holds the signals back until the clock has started. Five signals about 20 ms apart then fall
  // early in the 400 ms sleep.
  std::atomic<bool> asleep{false};
  std::thread interrupter([&] {
    while (!asleep.load()) std::this_thread::yield();
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(20ms);
      pthread_kill(sleeper, SIGUSR1);
    }
  });
  const auto start = Clock::now();
  asleep.store(true);
  sleep_ms(400);
  const auto slept = Clock::now() - start;
  // Joined before the old disposition returns, since a late SIGUSR1 under the default action would
  // end the process.
  interrupter.join();
  sigaction(SIGUSR1, &previous, nullptr);

  EXPECT_GE(interruptions.load(), 1) << "the sleep was never interrupted, the test proves nothing";
  EXPECT_GE(slept, 400ms);
}

}  // namespace
