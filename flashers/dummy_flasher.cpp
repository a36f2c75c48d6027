#include "flashers/dummy_flasher.hpp"

#include <thread>

namespace {

constexpr int steps = 30;
constexpr int per_mille_per_step = 11;
constexpr int check_start = 333;
constexpr int programming_start = 666;
constexpr int complete = 1000;

}  // namespace

bool DummyFlasher::flash(const std::string& /*path*/, const CancelToken& cancel) {
  const auto cancelled = [this] {
    m_progress_callback(State::Cancelled, complete, steps, steps, false);
    return false;
  };
  for (int i = 0; i < steps; ++i) {
    m_progress_callback(State::Downloading, per_mille_per_step * i, i, steps, true);
    std::this_thread::sleep_for(m_step);
    if (cancel.requested()) return cancelled();
  }
  m_progress_callback(State::Downloading, check_start, steps, steps, true);
  for (int j = 0; j < steps; ++j) {
    m_progress_callback(State::Checking, check_start + per_mille_per_step * j, j, steps, true);
    std::this_thread::sleep_for(m_step);
    if (cancel.requested()) return cancelled();
  }
  m_progress_callback(State::Checking, programming_start, steps, steps, true);
  for (int k = 0; k < steps; ++k) {
    m_progress_callback(State::Programming, programming_start + per_mille_per_step * k, k, steps, false);
    std::this_thread::sleep_for(m_step);
  }
  m_progress_callback(State::Done, complete, steps, steps, false);
  return true;
}
