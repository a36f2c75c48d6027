/*
 * Runs a flasher on a worker thread and hands its reports to the caller through a queue guarded by
 * a mutex. The worker pushes reports and marks the end; the caller's loop takes the whole queue,
 * calls the hooks without the lock and leaves once the end is marked. The result and the exception
 * are outside the lock: the worker writes them, and the caller reads them only after the join.
 */
#include "flashers/flasher_run.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

constexpr const char* no_flasher_text = "No flasher was built for this file";

// Reports from the worker to the caller, and the end of the run.
struct Relay {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<FlasherReport> reports;
  bool finished = false;

  void push(const FlasherReport& report) {
    {
      const std::lock_guard lock(mutex);
      // Only the newest entry is replaced: Downloading 11, Downloading 22, Checking 333 leaves
      // Downloading 22 and Checking 333.
      if (!reports.empty() && reports.back().state == report.state) {
        reports.back() = report;
      } else {
        reports.push_back(report);
      }
    }
    changed.notify_one();
  }

  void finish() {
    {
      const std::lock_guard lock(mutex);
      finished = true;
    }
    changed.notify_one();
  }
};

// Joins the worker however the caller's loop is left; a caller leaving early first asks the
// flasher to stop.
class WorkerJoiner {
 public:
  WorkerJoiner(std::thread& worker, CancelToken& cancel) : m_worker(worker), m_cancel(cancel) {}
  WorkerJoiner(const WorkerJoiner&) = delete;
  WorkerJoiner& operator=(const WorkerJoiner&) = delete;
  ~WorkerJoiner() {
    // Not joinable means run_flasher has already joined on its normal way out.
    if (!m_worker.joinable()) return;
    m_cancel.request();
    m_worker.join();
  }

 private:
  std::thread& m_worker;
  CancelToken& m_cancel;
};

}  // namespace

bool run_flasher(const FlasherMaker& make, const std::string& path, CancelToken& cancel,
                 const FlasherRunHooks& hooks) {
  Relay relay;
  bool result = false;
  std::exception_ptr error;
  std::thread worker([&] {
    try {
      std::unique_ptr<IFlasher> flasher = make();
      if (!flasher) throw std::logic_error(no_flasher_text);
      if (!cancel.requested()) {
        flasher->m_progress_callback = [&relay](IFlasher::State state, int per_mille, int done, int total,
                                                bool cancellable) {
          relay.push({state, per_mille, done, total, cancellable});
        };
        result = flasher->flash(path, cancel);
        flasher->m_progress_callback = [](IFlasher::State, int, int, int, bool) {};
      }
    } catch (...) {
      error = std::current_exception();
    }
    relay.finish();
  });
  // Declared after the relay, the result and the worker, so it is destroyed first: the thread has
  // ended before the objects it uses go.
  WorkerJoiner joiner(worker, cancel);
  for (;;) {
    std::deque<FlasherReport> reports;
    bool finished = false;
    {
      std::unique_lock lock(relay.mutex);
      relay.changed.wait_for(lock, hooks.idle_interval, [&] { return !relay.reports.empty() || relay.finished; });
      reports.swap(relay.reports);
      // Read under the same lock as the swap, so when it is true this batch holds the last
      // reports, and they are delivered before the loop ends.
      finished = relay.finished;
    }
    for (const FlasherReport& report : reports) hooks.report(report);
    if (finished) break;
    hooks.idle();
  }
  worker.join();
  if (error) std::rethrow_exception(error);
  return result;
}
