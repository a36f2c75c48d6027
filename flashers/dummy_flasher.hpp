#pragma once
// The simulating flasher: writes nothing, but walks through the three phases of a real run, so the
// update run can be shown and tested without a device. It is the library korvex_simulated_flasher,
// linked only into the -sim programs and the test binaries: linking it makes the factory know the
// method "simulated" (flasher_factory.hpp).
#include <chrono>

#include "flashers/iflasher.hpp"

class DummyFlasher : public IFlasher {
 public:
  // Phases of 30 steps of `step` each (100 ms: nine seconds in all).
  explicit DummyFlasher(std::chrono::milliseconds step = std::chrono::milliseconds(100)) : m_step(step) {}

  // Ignores the path. Downloading and checking can be cancelled after each step; programming
  // cannot.
  bool flash(const std::string& path, const CancelToken& cancel) override;

  std::chrono::milliseconds step() const { return m_step; }

 private:
  std::chrono::milliseconds m_step;
};
