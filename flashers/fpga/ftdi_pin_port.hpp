#pragma once
// The FPGA board's pins on the low data byte of an FTDI interface, in synchronous bit-bang: opening
// and setting up the chip, driving chip select and the FPGA's reset line, and clocking the bytes of
// one SPI command out and in.
//
// Pins: D0 clock, D1 FPGA reset (low holds it), D2 chip select (low selects), D3 the reset
// inverted, D4 MISO (input), D6 MOSI; D5 and D7 are not driven. Every SPI command selects the flash
// with the FPGA held in reset.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

class FtdiPinPort {
 public:
  // Every failure of the FPGA flash programmer, from the chip up to the image (FtdiFlash::Error).
  class Error : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };

  // Bit positions of the signals.
  static constexpr int pin_sck = 0;
  static constexpr int pin_reset = 1;
  static constexpr int pin_cs = 2;
  static constexpr int pin_reset_n = 3;
  static constexpr int pin_miso = 4;
  static constexpr int pin_mosi = 6;
  static constexpr std::uint8_t bitbang_direction = 0x4F;
  static constexpr int bitbang_rate = 750000;           // samples per second
  static constexpr std::size_t bitbang_chunk = 256;     // samples per USB write
  // Chunks written before the oldest is read back: 2048 samples, half the FT2232H's receive buffer.
  static constexpr std::size_t bitbang_chunks_in_flight = 8;

  // Opens the chip at this USB location (device key, with or without the bus part) and sets it up.
  FtdiPinPort(int vid, int pid, int interface, const std::string& location);
  // Opens the index-th chip with these ids and sets it up.
  FtdiPinPort(int vid, int pid, int interface, int index);
  // Restores the latency timer, leaves bit-bang mode and closes the chip.
  ~FtdiPinPort();
  FtdiPinPort(const FtdiPinPort&) = delete;
  FtdiPinPort& operator=(const FtdiPinPort&) = delete;

  // Drives chip select and the FPGA reset line (1 = high).
  void set_gpio(int cs, int reset);

  // One SPI command: selects the flash with the FPGA held in reset, shifts `out` MSB first,
  // deselects it; gives back the bytes that came in (when asked).
  std::vector<std::uint8_t> transfer(const std::vector<std::uint8_t>& out, bool answer);

 private:
  struct Device;

  FtdiPinPort(int vid, int pid, int interface, const std::string* location, int index);
  void initialise();
  static std::uint8_t gpio_sample(int cs, int reset);
  void write_all(const std::uint8_t* data, std::size_t length, std::string_view error_format);
  void read_exactly(std::uint8_t* data, std::size_t length, std::string_view error_format);

  std::unique_ptr<Device> m_device;
};
