#pragma once
// The FPGA flash programmer: the board's pin port and the flash's command set, opened together,
// and the image operations on them (reading the image file once, the image's size, erasing,
// programming and verifying from the bytes read) with their progress.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "flashers/fpga/ftdi_pin_port.hpp"
#include "flashers/fpga/spi_nor_commands.hpp"

class FtdiFlash {
 public:
  // Phases reported through m_progress_callback.
  enum class State : int { Erase = 0, Program = 1, Verify = 2, Read = 3 };

  // (phase, done, total), bytes.
  using ProgressCallback = std::function<void(State, int, int)>;

  // Every failure of the programmer: the chip, the flash and the image file.
  using Error = FtdiPinPort::Error;

  // How the image's bytes go into the flash: as they are in the file, or each with its bit order
  // mirrored (bit 7 becomes bit 0 and so on), as the FPGA reads its configuration.
  enum class BitOrder { AsInFile, Reversed };

  // Bytes read back from the flash per verification read.
  static constexpr std::size_t verify_chunk = 2096;

  // Opens the chip at this USB location (device key, with or without the bus part).
  FtdiFlash(int vid, int pid, int interface, const std::string& location, BitOrder order);
  // Opens the index-th chip with these ids.
  FtdiFlash(int vid, int pid, int interface, int index, BitOrder order);

  FtdiPinPort& pins() { return m_pins; }
  SpiNorCommands& commands() { return m_commands; }

  // The whole image file, read once: every later step works on these bytes, so what is checked is
  // what is written and verified. Error when the file cannot be opened ("Can't open x.bin for
  // reading: ...") or read, and when the read ends at another length than the file had when it was
  // opened (it changed while it was read): a short read is never taken for the image.
  static std::vector<std::uint8_t> read_image(const std::string& path);
  // The image's size without its trailing blocks of 256 erased (0xFF) bytes; 0 when no byte of it
  // differs from 0xFF (an empty image, or one that would leave the flash erased).
  static std::size_t image_size(std::span<const std::uint8_t> image);
  // Wakes the flash and reads its ID: the bytes from address 0 the programmer reaches in it. Error
  // when no flash answers (ID 00 00 00 or FF FF FF). Call with the FPGA held in reset.
  std::size_t identify_flash();
  // Erases the 64 KiB sectors covering [start, start + length).
  void erase_range(std::uint32_t start, std::size_t length);
  // Programs the bytes page by page from `start`.
  void program(std::span<const std::uint8_t> image, std::uint32_t start);
  // 0 when the flash from `start` holds the bytes, -1 at the first difference.
  int verify(std::span<const std::uint8_t> image, std::uint32_t start);

  ProgressCallback m_progress_callback = [](State, int, int) {};

 private:
  void progress(State state, std::size_t done, std::size_t total) const;
  // A copy of the bytes in the order the flash gets them.
  std::vector<std::uint8_t> ordered(std::span<const std::uint8_t> bytes) const;

  FtdiPinPort m_pins;
  SpiNorCommands m_commands{m_pins};
  BitOrder m_order;
};

// Mirrors the bit order of every byte (bit 7 becomes bit 0 and so on).
void reverse_bit_order(std::uint8_t* data, std::size_t length);
