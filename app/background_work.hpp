#pragma once
// Work that may fetch or probe for a while, run off the window's thread: a worker thread does it
// while a pulsing progress dialog keeps the window drawn and the rest of the application waiting.
#include <functional>
#include <string>

#include <wx/weakref.h>
#include <wx/window.h>

// Asked by the work before each step (and during each transfer); false once the user has pressed
// Cancel.
using KeepGoing = std::function<bool()>;

struct BackgroundTexts {
  std::string title;
  std::string message;
};

// Runs the work on a worker thread and returns once it has ended, pulsing the dialog every 50 ms
// meanwhile. With `cancellable` the dialog has Cancel, which makes keep_going answer false; the
// work then ends by raising TransferCancelled (or returning early). Returns false when the user
// cancelled, true when the work ran to its end; any other error of the work is raised here, on
// the window's thread.
bool run_in_background(wxWindow* parent, const BackgroundTexts& texts, bool cancellable,
                       const std::function<void(const KeepGoing&)>& work);

// Gives the keyboard focus back to the window that had it when the keeper was made, once the
// keeper goes (if that window still exists and is enabled): a progress dialog disables the wizard,
// which loses its focused control, and Escape and Return would no longer reach the wizard.
class FocusKeeper {
 public:
  FocusKeeper() : m_window(wxWindow::FindFocus()) {}
  ~FocusKeeper() {
    if (m_window && m_window->IsEnabled()) m_window->SetFocus();
  }
  FocusKeeper(const FocusKeeper&) = delete;
  FocusKeeper& operator=(const FocusKeeper&) = delete;

 private:
  wxWeakRef<wxWindow> m_window;
};
