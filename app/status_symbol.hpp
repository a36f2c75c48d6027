#pragma once
// The symbols that begin the versions page's status texts, drawn as small pictures: a desktop
// without an emoji font would draw the emoji characters as empty boxes.
#include <string>
#include <utility>

#include <wx/bitmap.h>

enum class StatusSymbol { none, cross, warning, information, check };

// The symbol a text begins with (U+274C, U+26A0, U+2139 or U+2705, each with the variation
// selector U+FE0F and a space after it) and the words that follow; none and the whole text when it
// begins with no such symbol.
std::pair<StatusSymbol, std::string> split_status_symbol(const std::string& text);

// The text again: the symbol's characters before the words.
std::string join_status_symbol(StatusSymbol symbol, const std::string& words);

// The symbol drawn with lines and shapes only (no font) in a square of the given side; a
// transparent bitmap for none.
wxBitmap status_symbol_bitmap(StatusSymbol symbol, int side);
