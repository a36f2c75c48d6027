#pragma once
// Runs one flasher the way the wizard and korvex-flash both do: built and run on a worker thread
// that is joined on every way out, its progress relayed to the calling thread, stopped through a
// cancel token that the caller owns.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "flashers/iflasher.hpp"

struct FlasherReport {
  IFlasher::State state = IFlasher::State::Initializing;
  int per_mille = 0;
  int done = 0;
  int total = 0;
  bool cancellable = false;
};

struct FlasherRunHooks {
  // Called on the calling thread with each report, in order; reports of one state that arrive
  // while the caller is busy are merged into the latest (a change of state is never lost).
  std::function<void(const FlasherReport&)> report = [](const FlasherReport&) {};
  // Called on the calling thread at least every idle_interval while the flasher runs: the wizard
  // handles its window's events there, korvex-flash its signals.
  std::function<void()> idle = [] {};
  std::chrono::milliseconds idle_interval{100};
};

using FlasherMaker = std::function<std::unique_ptr<IFlasher>()>;

// Builds the flasher with `make` and runs it on `path` on one worker thread; the flasher is
// destroyed there too, so that closing its device does not hold up the caller. A cancel requested
// before the flasher starts ends the run without flashing. Returns what flash returned (false:
// cancelled); rethrows what make or flash threw. When a hook throws, the token is requested and
// the worker joined before the exception leaves.
bool run_flasher(const FlasherMaker& make, const std::string& path, CancelToken& cancel,
                 const FlasherRunHooks& hooks);
