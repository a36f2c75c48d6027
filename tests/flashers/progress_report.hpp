#pragma once
// One progress report of a flasher, as a test records it from the flasher's progress callback.
#include <ostream>

#include "flashers/flasher_state.hpp"

namespace flasher_test {

struct ProgressReport {
  IFlasher::State state;
  int per_mille;
  int done;
  int total;
  bool cancellable;
  bool operator==(const ProgressReport&) const = default;
};

inline void PrintTo(const ProgressReport& r, std::ostream* os) {
  *os << flasher_state_text(r.state) << ' ' << r.per_mille << "‰ " << r.done << '/' << r.total
      << (r.cancellable ? " cancellable" : "");
}

}  // namespace flasher_test
