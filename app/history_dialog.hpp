#pragma once
// "Update history...": the button of the greeting page and the list it opens, every file the
// updater or korvex-flash wrote, newest first, the rows that did not end in success marked with the
// drawn cross of the status symbols (a desktop without an emoji font shows no emoji) and in red.
class wxWindow;
class wxWizardPageSimple;

namespace history_dialog_text {
inline constexpr const char* button = "Update history...";
inline constexpr const char* title = "Update history";
inline constexpr const char* unreadable = "The update history cannot be read: {}";
}  // namespace history_dialog_text

// Adds the "Update history..." button under the page's content.
void add_history_button(wxWizardPageSimple* page);

// The list of the history's rows over the parent, until the user closes it.
void show_history_dialog(wxWindow* parent);
