#include "flashers/stm32/stm32_flasher.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "flashers/stm32/stdostream_redirector.hpp"
#include "flashers/stm32/bootloader/stm32_client.hpp"

namespace {

constexpr std::uint32_t flash_start = 0x08000000;
constexpr const char* device_format = "0x{:04x}:0x{:04x}:{}/{}";
constexpr const char* location_line = "Location     : %x";
constexpr const char* size_line = "Size         : %d";
constexpr const char* progress_line = "Wrote and verified address 0x%X (%f%%)";
constexpr const char* client_name = "kvxboot";

}  // namespace

Stm32Flasher::Stm32Flasher(int vid, int pid, int interface, const std::string& location)
    : m_device(fmt::format(device_format, vid, pid, interface, location)) {}

void Stm32Flasher::parse_progress(const std::string& line) {
  // An image with a base of its own (Intel HEX) is written from there; the client prints it before
  // the size, and "Wrote" lines give the end of what is written so far.
  unsigned location = 0;
  if (std::sscanf(line.c_str(), location_line, &location) == 1) {
    m_start = location;
    m_address = location;
  }
  int size = 0;
  if (std::sscanf(line.c_str(), size_line, &size) == 1) m_size = size;
  unsigned address = 0;
  float percent = 0;
  if (std::sscanf(line.c_str(), progress_line, &address, &percent) == 2) {
    m_address = address;
    m_percent = percent;
  }
  if (m_size > 0) {
    const std::uint32_t written = m_address > m_start ? m_address - m_start : 0;
    const int done = static_cast<int>(std::min(written, static_cast<std::uint32_t>(m_size)));
    m_progress_callback(State::Programming, static_cast<int>(10 * m_percent), done, m_size, true);
  }
}

bool Stm32Flasher::flash(const std::string& path, const CancelToken& /*cancel*/) {
  m_size = 0;
  m_start = flash_start;
  m_address = flash_start;
  m_percent = 0;
  m_errors.str({});
  m_progress_callback(State::Initializing, 0, 0, 0, true);
  int result = 1;
  // A handler that throws on the reader thread must not end the process: the first exception is
  // kept and thrown here once the streams are back.
  std::exception_ptr handler_error;
  {
    stdostream_redirector out(stdout, [this, &handler_error](const std::string& line) {
      if (handler_error) return;
      try {
        parse_progress(line);
      } catch (...) {
        handler_error = std::current_exception();
      }
    });
    stdostream_redirector err(stderr, [this](const std::string& line) { m_errors << line; });
    std::vector<std::string> args = {client_name, "-b", "115200", "-R", "-v", "-w", path, m_device};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    result = stm32_client_main(static_cast<int>(args.size()), argv.data());
    // err ends first, then out (reverse order of construction).
  }
  if (handler_error) std::rethrow_exception(handler_error);
  if (result != 0) throw std::runtime_error(m_errors.str());
  return true;
}
