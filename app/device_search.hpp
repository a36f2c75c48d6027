#pragma once
// The message boxes of the device search that the versions page shows too.

struct ConnectOutcome;

// The caption of the search's dialogs and of the version choice.
inline constexpr const char* tool_caption = "Korvex Updater";

// The message box that says why a device was not taken: two connections of one kind ("Please make
// sure only a single device of one type is connected.") or a connection that failed its check
// ("Failed to establish connection for '<id>'."). Nothing for a connected outcome.
void show_connect_refusal(const ConnectOutcome& outcome);
