/*
 * Raises a window to its sizer's needs, then caps it to its display.
 */
#include "app/window_size.hpp"

#include <wx/display.h>
#include <wx/sizer.h>
#include <wx/window.h>

void grow_window_to_fit(wxWindow* window) {
  wxSizer* sizer = window->GetSizer();
  if (sizer == nullptr) return;
  window->Layout();
  wxSize size = window->GetSize();
  size.IncTo(sizer->ComputeFittingWindowSize(window));
  // Capping last lets the screen win: 900 needed on 800 gives 800.
  size.DecTo(wxDisplay(window).GetClientArea().GetSize());
  if (size != window->GetSize()) window->SetSize(size);
}
