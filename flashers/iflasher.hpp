#pragma once
// The interface of every way of writing firmware into a device: flash a file, report progress,
// honour a cancel request where the flasher can.
#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>

class IFlasher {
 public:
  // Phases of a run; the numbers are part of the progress report.
  enum class State : int {
    Initializing = 0,
    Downloading = 1,
    Checking = 2,
    Programming = 3,
    Erasing = 4,
    Verifying = 5,
    Reading = 6,
    Done = 7,
    Cancelled = 8,
  };

  // (state, per mille of the whole run 0..1000, done in this phase, total of this phase, cancellable)
  using ProgressCallback = std::function<void(State, int, int, int, bool)>;

  // A failure of the flashing itself.
  class Error : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };

  IFlasher() = default;
  IFlasher(const IFlasher&) = delete;
  IFlasher& operator=(const IFlasher&) = delete;

  // Virtual slots in this order: flash, cancel, destructor. Subclasses override flash only.

  // Writes the firmware file into the device. True when the run finished, false when it stopped
  // on a cancel request; every failure is thrown.
  virtual bool flash(const std::string& path) = 0;

  // Asks a running flash to stop; callable from any thread. Only flashers that poll the flag can
  // be cancelled, and a flasher may clear it when its run starts (DummyFlasher does), so a request
  // made before flash is not guaranteed to survive.
  virtual void cancel() { m_cancel_requested.exchange(true); }

  virtual ~IFlasher() = default;

  // Progress sink; a no-op until somebody installs a handler. Assigned before a run starts and
  // replaced only after flash has returned.
  ProgressCallback m_progress_callback = [](State, int, int, int, bool) {};

 protected:
  std::atomic<bool> m_cancel_requested{false};
};
