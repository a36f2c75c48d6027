#pragma once
// The updater's folders among the user's own files, after the XDG base directories: the variable's
// folder when it is an absolute path, else the given folder under the home folder, each followed by
// "korvex-updater". The folders that hold what another user must neither read nor swap (the
// download cache, the update history) are opened through open_private_folder.
#include <filesystem>
#include <optional>
#include <string_view>

#include "config/unique_fd.hpp"

inline constexpr const char* user_folder_name = "korvex-updater";

// The refusals of open_private_folder, after the folder's subject ("The download cache") and its
// path.
namespace private_folder_text {
inline constexpr const char* cannot_make = "{} {} cannot be made: {}";
inline constexpr const char* is_link = "{} {} is a symbolic link";
inline constexpr const char* not_folder = "{} {} is not a folder";
inline constexpr const char* foreign_owner = "{} {} belongs to another user";
inline constexpr const char* open_parent = "{} {} lies in {}, which other users can change";
}  // namespace private_folder_text

// "$XDG_CACHE_HOME/korvex-updater" or "~/.cache/korvex-updater" for ("XDG_CACHE_HOME", ".cache");
// nullopt when neither the variable nor HOME gives a folder.
std::optional<std::filesystem::path> user_folder(const char* xdg_variable, const std::filesystem::path& under_home);

// Makes the folder with mode 0700 (its parents as needed) and returns its descriptor; a folder of
// the user's made wider before is narrowed to 0700. Raises std::runtime_error, the text beginning
// with the subject and the folder ("The download cache /home/u/.cache/korvex-updater is a symbolic
// link"), when it cannot be made, is a symbolic link or no folder, belongs to another user, or lies
// in a folder another user could change (writable by others without the sticky bit, or owned by
// someone other than the user or root): nobody but the user can then swap a file in it.
UniqueFd open_private_folder(const std::filesystem::path& dir, std::string_view subject);
