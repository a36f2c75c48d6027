#pragma once
// The FPGA flash programmer: the board's pin port and the flash's command set, opened together,
// and the image operations on them (the image's size, erasing, programming and verifying from a
// file) with their progress.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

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

  // The file's size without its trailing blocks of 256 erased (0xFF) bytes.
  std::size_t image_size(const std::string& path);
  // Erases the 64 KiB sectors covering [start, start + length).
  void erase_range(std::uint32_t start, std::size_t length);
  // Programs the file's first `length` bytes page by page from `start`.
  void program_file(const std::string& path, std::uint32_t start, std::size_t length);
  // 0 when the flash from `start` holds the file's first `length` bytes, -1 at the first difference.
  int verify_file(const std::string& path, std::uint32_t start, std::size_t length);

  ProgressCallback m_progress_callback = [](State, int, int) {};

 private:
  void progress(State state, std::size_t done, std::size_t total) const;
  void apply_order(std::uint8_t* data, std::size_t length) const;

  FtdiPinPort m_pins;
  SpiNorCommands m_commands{m_pins};
  BitOrder m_order;
};

// Mirrors the bit order of every byte (bit 7 becomes bit 0 and so on).
void reverse_bit_order(std::uint8_t* data, std::size_t length);
