#pragma once
// Writes a firmware image into an STM32 through its ROM bootloader on the UART of an FTDI chip. The
// bootloader client runs on the flasher's thread; its console goes to the updater's standard
// output, its progress becomes the flasher's reports and the cancel token is its cancel request.
#include <string>

#include "flashers/iflasher.hpp"

class Stm32Flasher : public IFlasher {
 public:
  Stm32Flasher(int vid, int pid, int interface, const std::string& location);

  // Erases what the image covers, writes and verifies it block by block and resets the chip. A
  // cancel request is honoured before the erase, right after it and after every block: the run
  // then returns false and leaves the chip in its bootloader, to be written again.
  bool flash(const std::string& path, const CancelToken& cancel) override;

  // The device name handed to the client ("0x0403:0x6010:2/1-2.3").
  const std::string& device() const { return m_device; }

 private:
  std::string m_device;
};
