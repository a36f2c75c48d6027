#include "config/user_folders.hpp"

#include <cstdlib>

std::optional<std::filesystem::path> user_folder(const char* xdg_variable, const std::filesystem::path& under_home) {
  namespace fs = std::filesystem;
  const char* base = std::getenv(xdg_variable);
  if (base != nullptr && fs::path(base).is_absolute()) return fs::path(base) / user_folder_name;
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return fs::path(home) / under_home / user_folder_name;
}
