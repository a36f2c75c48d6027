#pragma once
// The contract of every way of writing firmware into a device: flash a file, report progress,
// stop at the caller's request where the flasher can, and fail with an error that names the phase.
#include <atomic>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

// A cancel request, owned by whoever runs the flasher. A request stays made: a flasher never
// clears it, so a request made before or during the run is seen at the flasher's next cancel point.
class CancelToken {
 public:
  void request() noexcept { m_requested.store(true); }
  bool requested() const noexcept { return m_requested.load(); }

 private:
  std::atomic<bool> m_requested{false};
};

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

  // The phase as the user reads it in an error: "Erasing", "Programming", ...
  static constexpr std::string_view phase_name(State state) {
    switch (state) {
      case State::Initializing: return "Initializing";
      case State::Downloading: return "Downloading";
      case State::Checking: return "Checking";
      case State::Programming: return "Programming";
      case State::Erasing: return "Erasing";
      case State::Verifying: return "Verifying";
      case State::Reading: return "Reading";
      case State::Done: return "Done";
      case State::Cancelled: return "Cancelled";
    }
    return "Unknown phase";
  }

  // (state, per mille of the whole run 0..1000, done in this phase, total of this phase,
  // cancellable: the flasher polls the cancel token in this phase)
  using ProgressCallback = std::function<void(State, int, int, int, bool)>;

  // Every failure of a flasher. With a phase, the text reads "<phase>: <detail>".
  class Error : public std::runtime_error {
   public:
    explicit Error(const std::string& detail) : std::runtime_error(detail) {}
    Error(State phase, const std::string& detail)
        : std::runtime_error(std::string(phase_name(phase)) + ": " + detail), m_phase(phase) {}
    std::optional<State> phase() const { return m_phase; }

   private:
    std::optional<State> m_phase;
  };

  IFlasher() = default;
  IFlasher(const IFlasher&) = delete;
  IFlasher& operator=(const IFlasher&) = delete;
  virtual ~IFlasher() = default;

  // Writes the firmware file into the device. True when the run finished, false when it stopped
  // on the cancel request; every failure is thrown as an Error.
  virtual bool flash(const std::string& path, const CancelToken& cancel) = 0;

  // Progress sink; a no-op until somebody installs a handler. Assigned before a run starts and
  // replaced only after flash has returned.
  ProgressCallback m_progress_callback = [](State, int, int, int, bool) {};

 protected:
  // Sends a report and remembers its state: the phase that a failure names from now on.
  void report(State state, int per_mille, int done, int total, bool cancellable) {
    m_phase = state;
    m_progress_callback(state, per_mille, done, total, cancellable);
  }

  // Runs one flash. A failure that is not yet an Error with a phase leaves as one of the phase last
  // reported (Initializing before the first report), with the failure's text as the detail: the
  // user reads the phase the run was showing when it failed.
  template <typename Run>
  bool in_reported_phase(Run&& run) {
    m_phase = State::Initializing;
    try {
      return run();
    } catch (const Error& failure) {
      if (failure.phase()) throw;
      throw Error(m_phase, failure.what());
    } catch (const std::exception& failure) {
      throw Error(m_phase, failure.what());
    }
  }

 private:
  State m_phase = State::Initializing;
};
