#pragma once
// The product icon of the wizard window, built into the program in two sizes.
#include <wx/iconbndl.h>

// The 16 x 16 icon first, then the 32 x 32 one.
wxIconBundle app_icons();
