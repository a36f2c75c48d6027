/*
 * Finds the updater's per-user folders from the environment and opens those that must stay
 * private. Opening goes in a fixed order: make the folder, open it without following a link, check
 * owner and mode on the open descriptor, then check the folders above it. Since the checks on the
 * folder itself use the descriptor that is returned, they hold for that very folder even if the
 * path changes meanwhile.
 */
#include "config/user_folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

namespace {

namespace fs = std::filesystem;

// The format must take exactly the subject and the folder; open_parent needs a third value and is
// formatted in check_parents.
[[noreturn]] void refuse(const char* format, std::string_view subject, const fs::path& dir) {
  throw std::runtime_error(fmt::format(fmt::runtime(format), subject, dir.string()));
}

// True when someone other than the user (and root) could rename or replace an entry of the folder.
bool others_can_change(const struct stat& folder) {
  // A foreign owner counts whatever the mode, since an owner can change it. For a folder of
  // root's, 0755 passes, 0775 does not, and 1777 passes because the sticky bit keeps users from
  // renaming each other's entries.
  if (folder.st_uid != ::geteuid() && folder.st_uid != 0) return true;
  const bool open_to_others = (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  return open_to_others && (folder.st_mode & S_ISVTX) == 0;
}

// Every folder above dir, which exists once dir was made.
void check_parents(const fs::path& dir, std::string_view subject) {
  const fs::path absolute = fs::absolute(dir);
  for (fs::path parent = absolute.parent_path();; parent = parent.parent_path()) {
    struct stat info {};
    if (::stat(parent.c_str(), &info) != 0) refuse(private_folder_text::not_folder, subject, dir);
    if (others_can_change(info)) {
      throw std::runtime_error(
          fmt::format(fmt::runtime(private_folder_text::open_parent), subject, dir.string(), parent.string()));
    }
    // The root is its own parent, so the loop must end here, after the root has been checked too.
    if (parent == parent.root_path()) break;
  }
}

}  // namespace

std::optional<fs::path> user_folder(const char* xdg_variable, const fs::path& under_home) {
  const char* base = std::getenv(xdg_variable);
  // An unset, empty or relative variable falls through to HOME.
  if (base != nullptr && fs::path(base).is_absolute()) return fs::path(base) / user_folder_name;
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return fs::path(home) / under_home / user_folder_name;
}

UniqueFd open_private_folder(const fs::path& dir, std::string_view subject) {
  std::error_code ignored;  // a parent that cannot be made shows as the folder that cannot be
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ignored);
  // A folder that is already there is accepted for now; the checks below decide whether it may be
  // used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::runtime_error(fmt::format(fmt::runtime(private_folder_text::cannot_make), subject, dir.string(),
                                         std::error_code(errno, std::generic_category()).message()));
  }
  UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) {
    // The open has already failed; this look at the path only picks the clearer message.
    struct stat info {};
    if (::lstat(dir.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) refuse(private_folder_text::is_link, subject, dir);
    refuse(private_folder_text::not_folder, subject, dir);
  }
  struct stat info {};
  if (::fstat(folder.get(), &info) != 0 || !S_ISDIR(info.st_mode)) refuse(private_folder_text::not_folder, subject, dir);
  if (info.st_uid != ::geteuid()) refuse(private_folder_text::foreign_owner, subject, dir);
  // A folder of ours made before with a wider mode is narrowed.
  if ((info.st_mode & 0077) != 0 && ::fchmod(folder.get(), 0700) != 0) {
    refuse(private_folder_text::foreign_owner, subject, dir);
  }
  check_parents(dir, subject);
  return folder;
}
