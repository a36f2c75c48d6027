// Linked into the wizard tests' copy of the program only: its web documents get 5 s in all instead
// of the shipped 30 s, so that a test of a silent server waits seconds, not half a minute, for the
// firmware list. Set before main() runs; the limits are constant-initialised, so the order is safe.
#include <chrono>

#include "config/transfer.hpp"

namespace {

[[maybe_unused]] const bool web_limits_shortened = [] {
  TransferLimits limits = transfer_limits();
  limits.resolution_time_limit = std::chrono::seconds(5);
  set_transfer_limits(limits);
  return true;
}();

}  // namespace
