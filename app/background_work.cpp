/*
 * Keeps the calling thread pulsing a dialog while a second thread does the work. One atomic
 * carries the cancel to the worker, another its end back; an exception is stored and raised again
 * after the join.
 */
#include "app/background_work.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <thread>

#include <wx/progdlg.h>

#include "app/wx_text.hpp"
#include "config/transfer.hpp"

namespace {

constexpr int progress_range = 100;
constexpr auto pulse_interval = std::chrono::milliseconds(50);

}  // namespace

bool run_in_background(wxWindow* parent, const BackgroundTexts& texts, bool cancellable,
                       const std::function<void(const KeepGoing&)>& work) {
  std::atomic<bool> cancelled{false};
  std::atomic<bool> done{false};
  std::exception_ptr failure;
  {
    // Declared before the dialog, so it is destroyed after it, when the parent can take the focus
    // again.
    const FocusKeeper focus;
    wxProgressDialog progress(to_wx(texts.title), to_wx(texts.message), progress_range, parent,
                              wxPD_APP_MODAL | (cancellable ? wxPD_CAN_ABORT : 0));
    const KeepGoing keep_going = [&cancelled] { return !cancelled.load(); };
    // The work owns what it touches until the worker is joined, at the end of this block.
    const std::jthread worker([&] {
      try {
        work(keep_going);
      } catch (...) {
        failure = std::current_exception();
      }
      // Reached after a failure too, or the loop below would never end.
      done = true;
    });
    while (!done.load()) {
      if (!progress.Pulse() && cancellable) cancelled = true;
      std::this_thread::sleep_for(pulse_interval);
    }
  }
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const TransferCancelled&) {
      return false;
    }
  }
  // Work that returned early on a cancel, without raising, counts as cancelled too.
  return !cancelled.load();
}
