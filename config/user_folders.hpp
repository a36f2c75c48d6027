#pragma once
// The updater's folders among the user's own files, after the XDG base directories: the variable's
// folder when it is an absolute path, else the given folder under the home folder, each followed by
// "korvex-updater".
#include <filesystem>
#include <optional>

inline constexpr const char* user_folder_name = "korvex-updater";

// "$XDG_CACHE_HOME/korvex-updater" or "~/.cache/korvex-updater" for ("XDG_CACHE_HOME", ".cache");
// nullopt when neither the variable nor HOME gives a folder.
std::optional<std::filesystem::path> user_folder(const char* xdg_variable, const std::filesystem::path& under_home);
