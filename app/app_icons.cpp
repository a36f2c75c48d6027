/*
 * Bundles the two compiled-in XPM images, so no icon file is needed at run time.
 */
#include "app/app_icons.hpp"

#include <wx/icon.h>

#include "app/icons/korvex_16.xpm"
#include "app/icons/korvex_32.xpm"

wxIconBundle app_icons() {
  wxIconBundle bundle;
  bundle.AddIcon(wxIcon(korvex_16_xpm));
  bundle.AddIcon(wxIcon(korvex_32_xpm));
  return bundle;
}
