#pragma once
// The wizard's size: as large as its pages need, never larger than the screen it is on, and never
// smaller than the user made it.
class wxWindow;

// Grows the window to what its sizer needs, within the client area of its display (the screen less
// panels); a window the user made larger keeps its size.
void grow_window_to_fit(wxWindow* window);
