#pragma once
// A flasher that writes nothing: it walks through the three phases of a real run in nine seconds,
// so the update run can be shown and tested without a device.
#include "flashers/iflasher.hpp"

class DummyFlasher : public IFlasher {
 public:
  // Ignores the path. Phases of 30 steps of 100 ms: downloading and checking (cancellable after
  // each step), then programming (not cancellable).
  bool flash(const std::string& path) override;
};
