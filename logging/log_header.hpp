#pragma once
// The first lines of every log file: which program wrote it, how it treats web documents, and the
// system and clock it ran on, so that support reads a log without asking the user for them.
#include <chrono>
#include <string>

struct LogHeader {
  std::string program;       // "korvex-updater"
  std::string version;       // "1.0"
  std::string signing_mode;  // signing_mode_text() (config/signature.hpp) or the program's own word
};

// The header's lines, each ended by a line end:
//   korvex-updater 1.0
//   Signing: web documents must be signed (key fingerprint 1a2b3c4d5e6f7a8b)
//   System: Linux 6.1.0-28-amd64 x86_64
//   Time zone: Europe/Berlin (CET, UTC+01:00)
//   Started: 2026-12-18 12:34:56.789 local time, 2026-12-18 11:34:56.789 UTC
// The program and signing lines are left out when the header does not give them.
std::string log_header_text(const LogHeader& header, std::chrono::system_clock::time_point started);

// The time zone of the process at that time: its name where the system gives one (TZ, else the
// zone /etc/localtime links to), its abbreviation and its offset from UTC.
std::string time_zone_text(std::chrono::system_clock::time_point time);
