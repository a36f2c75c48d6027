/*
 * Turns a status text that starts with an emoji into a symbol value and plain words, joins the two
 * again, and paints the symbol as a small bitmap. Splitting and joining read the same prefix
 * table, so a text that is split and then joined comes back unchanged. The painting is done on a
 * transparent image, with shapes scaled to the side asked for.
 */
#include "app/status_symbol.hpp"

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <vector>

#include <wx/brush.h>
#include <wx/graphics.h>
#include <wx/pen.h>
#include <wx/image.h>

namespace {

struct SymbolPrefix {
  StatusSymbol symbol;
  std::string_view prefix;
};

// In UTF-8 each prefix is seven bytes: three for the symbol, three for the selector and one for
// the space. There is no row for none, so joining it adds nothing to the words.
constexpr SymbolPrefix prefixes[] = {
    {StatusSymbol::cross, "\u274C\uFE0F "},
    {StatusSymbol::warning, "\u26A0\uFE0F "},
    {StatusSymbol::information, "\u2139\uFE0F "},
    {StatusSymbol::check, "\u2705\uFE0F "},
};

const wxColour red(208, 49, 45);
const wxColour amber(240, 180, 0);
const wxColour blue(47, 111, 214);
const wxColour green(46, 157, 58);
const wxColour ink(40, 40, 40);

void draw(wxGraphicsContext& gc, StatusSymbol symbol, double s) {
  // Line width follows the side: at 16 a line is about 1.8 wide and a dot, 1.4 lines across, about
  // 2.5.
  const double line = s / 9;
  const auto pen = [&](const wxColour& colour) {
    gc.SetPen(gc.CreatePen(wxGraphicsPenInfo(colour, line).Cap(wxCAP_ROUND).Join(wxJOIN_ROUND)));
  };
  const auto disc = [&](const wxColour& colour) {
    gc.SetPen(*wxTRANSPARENT_PEN);
    gc.SetBrush(wxBrush(colour));
    gc.DrawEllipse(0.5, 0.5, s - 1, s - 1);
  };
  const auto stroke = [&](std::initializer_list<wxPoint2DDouble> points) {
    const std::vector<wxPoint2DDouble> list(points);
    gc.StrokeLines(list.size(), list.data());
  };
  // Leaves the pen transparent, as disc does, so lines have to be stroked before the dot or after
  // a new pen is set.
  const auto dot = [&](const wxColour& colour, double x, double y) {
    gc.SetPen(*wxTRANSPARENT_PEN);
    gc.SetBrush(wxBrush(colour));
    gc.DrawEllipse(x - line * 0.7, y - line * 0.7, line * 1.4, line * 1.4);
  };
  switch (symbol) {
    case StatusSymbol::none: return;
    case StatusSymbol::cross:
      disc(red);
      pen(*wxWHITE);
      stroke({{s * 0.32, s * 0.32}, {s * 0.68, s * 0.68}});
      stroke({{s * 0.68, s * 0.32}, {s * 0.32, s * 0.68}});
      return;
    case StatusSymbol::warning: {
      // An outline in the fill's own colour with round joins softens the triangle's corners.
      gc.SetPen(gc.CreatePen(wxGraphicsPenInfo(amber, line).Join(wxJOIN_ROUND)));
      gc.SetBrush(wxBrush(amber));
      wxGraphicsPath triangle = gc.CreatePath();
      triangle.MoveToPoint(s * 0.5, s * 0.08);
      triangle.AddLineToPoint(s * 0.95, s * 0.9);
      triangle.AddLineToPoint(s * 0.05, s * 0.9);
      triangle.CloseSubpath();
      gc.DrawPath(triangle);
      pen(ink);
      stroke({{s * 0.5, s * 0.36}, {s * 0.5, s * 0.62}});
      dot(ink, s * 0.5, s * 0.76);
      return;
    }
    case StatusSymbol::information:
      disc(blue);
      pen(*wxWHITE);
      stroke({{s * 0.5, s * 0.46}, {s * 0.5, s * 0.74}});
      dot(*wxWHITE, s * 0.5, s * 0.28);
      return;
    case StatusSymbol::check:
      disc(green);
      pen(*wxWHITE);
      stroke({{s * 0.28, s * 0.52}, {s * 0.44, s * 0.68}, {s * 0.72, s * 0.34}});
      return;
  }
}

}  // namespace

std::pair<StatusSymbol, std::string> split_status_symbol(const std::string& text) {
  for (const SymbolPrefix& entry : prefixes) {
    if (std::string_view(text).starts_with(entry.prefix)) return {entry.symbol, text.substr(entry.prefix.size())};
  }
  return {StatusSymbol::none, text};
}

std::string join_status_symbol(StatusSymbol symbol, const std::string& words) {
  for (const SymbolPrefix& entry : prefixes) {
    if (entry.symbol == symbol) return std::string(entry.prefix) + words;
  }
  return words;
}

wxBitmap status_symbol_bitmap(StatusSymbol symbol, int side) {
  wxImage image(side, side);
  image.InitAlpha();
  // InitAlpha starts this image opaque. Clearing the alpha keeps undrawn pixels transparent, and
  // the whole picture too when the symbol is none or no context could be made.
  std::fill_n(image.GetAlpha(), static_cast<std::size_t>(side) * static_cast<std::size_t>(side), 0);
  {
    // The drawing is sure to be in the image only once the context is destroyed, so this scope has
    // to close before the bitmap is made.
    const std::unique_ptr<wxGraphicsContext> gc(wxGraphicsContext::Create(image));
    if (gc) {
      gc->SetAntialiasMode(wxANTIALIAS_DEFAULT);
      draw(*gc, symbol, side);
    }
  }
  return wxBitmap(image);
}
