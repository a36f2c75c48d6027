#pragma once
// Another user, for the tests of what must be the user's alone: uid and gid 65534 (nobody). Only
// root may give a file away; a test that needs another user skips itself elsewhere.
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace test_support {

// Gives the file or folder to the other user and returns its path; raises
// std::filesystem::filesystem_error when this process may not.
inline std::filesystem::path given_away(const std::filesystem::path& path) {
  if (::chown(path.c_str(), 65534, 65534) != 0) {
    throw std::filesystem::filesystem_error("cannot give it to another user", path,
                                            std::error_code(errno, std::generic_category()));
  }
  return path;
}

}  // namespace test_support
