/*
 * Builds the opening lines of a log from the caller's header data, the kernel's description of
 * itself and the process's time zone. log_header_text puts the lines together and uses one start
 * time for both the zone and the clock lines, so the offset shown is the one in force at that
 * start.
 */
#include "logging/log_header.hpp"

#include <sys/utsname.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "logging/log_lines.hpp"

namespace {

constexpr const char* program_line = "{} {}\n";
constexpr const char* signing_line = "Signing: {}\n";
constexpr const char* system_line = "System: {}\n";
constexpr const char* zone_line = "Time zone: {}\n";
constexpr const char* started_line = "Started: {} local time, {} UTC\n";
constexpr const char* unknown = "unknown";
constexpr const char* zone_folder = "zoneinfo/";
constexpr const char* local_zone_link = "/etc/localtime";
constexpr const char* zone_name_file = "/etc/timezone";

// When uname fails the whole text is "unknown", so the header keeps its system line.
std::string system_text() {
  utsname names{};
  if (::uname(&names) != 0) return unknown;
  return fmt::format("{} {} {}", names.sysname, names.release, names.machine);
}

// "Europe/Berlin": TZ as set (without POSIX's leading ':'), else the zone file /etc/localtime
// points at, else /etc/timezone; empty when none says.
std::string zone_name() {
  // An empty TZ counts as unset here and the system's files are asked instead.
  if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') return tz[0] == ':' ? tz + 1 : tz;
  std::error_code error;
  const std::string target = std::filesystem::read_symlink(local_zone_link, error).string();
  // The name is what follows "zoneinfo/": "/usr/share/zoneinfo/Europe/Berlin" gives
  // "Europe/Berlin". A file that is not a link sets the error, and the search goes on to
  // /etc/timezone.
  if (const auto at = target.find(zone_folder); !error && at != std::string::npos) {
    return target.substr(at + std::char_traits<char>::length(zone_folder));
  }
  std::ifstream file(zone_name_file);
  std::string name;
  // If the file cannot be opened, the name stays empty, which the caller handles.
  std::getline(file, name);
  return name;
}

}  // namespace

std::string time_zone_text(std::chrono::system_clock::time_point time) {
  const std::time_t whole = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  localtime_r(&whole, &local);
  // tm_gmtoff is in seconds east of UTC. The sign is written apart from the absolute values, or it
  // would be lost below one hour: -1800 gives -30 minutes and "UTC-00:30".
  const long offset_minutes = local.tm_gmtoff / 60;
  const std::string offset = fmt::format("UTC{}{:02}:{:02}", offset_minutes < 0 ? '-' : '+',
                                         std::labs(offset_minutes) / 60, std::labs(offset_minutes) % 60);
  const std::string abbreviation = local.tm_zone != nullptr ? local.tm_zone : "";
  const std::string name = zone_name();
  // With TZ=UTC name and abbreviation are the same, so it is shown once: "UTC (UTC+00:00)".
  if (name.empty() || name == abbreviation) {
    return abbreviation.empty() ? offset : fmt::format("{} ({})", abbreviation, offset);
  }
  return abbreviation.empty() ? fmt::format("{} ({})", name, offset)
                              : fmt::format("{} ({}, {})", name, abbreviation, offset);
}

std::string log_header_text(const LogHeader& header, std::chrono::system_clock::time_point started) {
  std::string text;
  // The version appears only together with a program name.
  if (!header.program.empty()) text += fmt::format(program_line, header.program, header.version);
  if (!header.signing_mode.empty()) text += fmt::format(signing_line, header.signing_mode);
  text += fmt::format(system_line, system_text());
  text += fmt::format(zone_line, time_zone_text(started));
  text += fmt::format(started_line, local_time_text(started), utc_time_text(started));
  return text;
}
