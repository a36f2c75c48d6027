#pragma once
// How long the TFTP server waits for an acknowledgement before it sends its last packet again.
// The time-out follows the measured round trip (smoothed mean plus four times the smoothed mean
// deviation, the estimator of TCP), stays within a lower and an upper bound and doubles on every
// repeat up to the upper bound. Only packets that were sent once give a round-trip sample: the
// acknowledgement of a repeated packet cannot tell which of its copies it answers.
#include <chrono>
#include <optional>

namespace tftp {

class retransmission_timeout {
 public:
  using duration = std::chrono::microseconds;

  // initial: the time-out before the first sample; all values are kept within [lower, upper].
  retransmission_timeout(duration lower, duration upper, duration initial);

  // The time-out for the next wait.
  duration current() const { return m_current; }

  // A round trip measured on a packet sent once.
  void sample(duration round_trip);

  // The wait ran out: the next one lasts twice as long, at most the upper bound.
  void back_off();

 private:
  duration clamped(duration value) const;

  duration m_lower;
  duration m_upper;
  duration m_current;
  std::optional<duration> m_smoothed;
  duration m_deviation{0};
};

}  // namespace tftp
