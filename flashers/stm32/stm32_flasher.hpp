#pragma once
// Writes a firmware image into an STM32 through its ROM bootloader on the UART of an FTDI chip, by
// running the bootloader client's front end inside the process and reading its console.
#include <cstdint>
#include <sstream>
#include <string>

#include "flashers/iflasher.hpp"

class Stm32Flasher : public IFlasher {
 public:
  Stm32Flasher(int vid, int pid, int interface, const std::string& location);

  bool flash(const std::string& path, const CancelToken& cancel) override;

  // The device name handed to the client ("0x0403:0x6010:2/1-2.3").
  const std::string& device() const { return m_device; }

  // Reads one console line of the client and reports progress once the image size is known.
  void parse_progress(const std::string& line);

 private:
  std::string m_device;
  std::ostringstream m_errors;
  int m_size = 0;
  std::uint32_t m_start = 0x08000000;  // where the write begins
  std::uint32_t m_address = 0x08000000;
  float m_percent = 0;
};
