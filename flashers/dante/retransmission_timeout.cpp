/*
 * Derives the resend wait in whole microseconds: sample() folds a measured round trip into a mean
 * and a deviation, back_off() doubles the present wait, and both keep the result within the
 * bounds.
 */
#include "flashers/dante/retransmission_timeout.hpp"

#include <algorithm>

namespace tftp {

retransmission_timeout::retransmission_timeout(duration lower, duration upper, duration initial)
    : m_lower(lower), m_upper(std::max(lower, upper)), m_current(clamped(initial)) {}

retransmission_timeout::duration retransmission_timeout::clamped(duration value) const {
  return std::clamp(value, m_lower, m_upper);
}

void retransmission_timeout::sample(duration round_trip) {
  if (!m_smoothed) {
    m_smoothed = round_trip;
    m_deviation = round_trip / 2;
  } else {
    // The error is taken against the old mean, so it comes first. Samples of 100 ms and then 60 ms
    // give error 40, deviation 47.5, mean 95 and a wait of 285 ms before clamping.
    const duration error = *m_smoothed > round_trip ? *m_smoothed - round_trip : round_trip - *m_smoothed;
    m_deviation = (3 * m_deviation + error) / 4;
    m_smoothed = (7 * *m_smoothed + round_trip) / 8;
  }
  m_current = clamped(*m_smoothed + 4 * m_deviation);
}

void retransmission_timeout::back_off() { m_current = clamped(2 * m_current); }

}  // namespace tftp
