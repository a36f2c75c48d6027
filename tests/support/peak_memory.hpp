#pragma once
// Peak memory of a piece of work, measured the way the kernel counts it: the work runs in a
// forked child of the test, and the child's high-water mark of resident memory (VmHWM of
// /proc/self/status) is reported back. The child starts as a copy of the test process, so the
// figure includes what the test held at the fork.
#include <cstdint>
#include <functional>
#include <string>

namespace test_support {

struct PeakMemory {
  std::uint64_t start_bytes = 0;  // resident when the work began
  std::uint64_t peak_bytes = 0;   // high-water mark when it ended
  // Empty when the work returned; else what it raised (or how the child ended).
  std::string failure;
};

// Runs the work in a child whose standard output and error go to /dev/null (diagnostics of large
// documents would fill the test's log), waits for it and returns its figures.
PeakMemory peak_memory_of(const std::function<void()>& work);

}  // namespace test_support
