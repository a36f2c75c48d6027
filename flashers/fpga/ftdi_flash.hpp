#pragma once
// The FPGA board's SPI configuration flash, driven through the low data pins of an FTDI chip:
// opening and setting up the chip, the pin protocol (synchronous bit-bang or MPSSE), the serial NOR
// flash commands, and the file-driven erase, program and verify of an image.
//
// Bit-bang pins: D0 clock, D1 FPGA reset, D2 chip select, D3 the reset inverted, D4 MISO (input),
// D6 MOSI; D5 and D7 are not driven. MPSSE pins: ADBUS0 clock, ADBUS1 MOSI, ADBUS2 MISO, ADBUS4
// chip select, ADBUS7 FPGA reset. Every SPI command selects the flash with the FPGA held in reset.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct ftdi_context;

class FtdiFlash {
 public:
  // Phases reported through m_progress_callback.
  enum class State : int { Erase = 0, Program = 1, Verify = 2, Read = 3 };

  // (phase, done, total), bytes.
  using ProgressCallback = std::function<void(State, int, int)>;

  // Every failure of the programmer.
  class Error : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };

  // Operations whose end is awaited by polling the flash's busy bit.
  enum class BusyOperation { PageProgram, SectorErase, ChipErase };

  // How long a busy flash is waited for before the programmer gives up. The worst times in serial
  // NOR datasheets are a few milliseconds for a page program, about three seconds for a 64 KiB
  // sector erase and a few minutes for erasing a 16 MiB chip; the limits lie far above them.
  struct BusyLimits {
    std::chrono::milliseconds page_program{std::chrono::seconds(2)};
    std::chrono::milliseconds sector_erase{std::chrono::seconds(60)};
    std::chrono::milliseconds chip_erase{std::chrono::minutes(20)};
  };

  // PROG_MODE flags.
  static constexpr int mode_mpsse = 0x1;
  static constexpr int mode_bitbang = 0x2;
  static constexpr int reverse_bits = 0x100;
  static constexpr int verbose = 0x400;

  // Bit positions of the bit-bang signals.
  static constexpr int pin_sck = 0;
  static constexpr int pin_reset = 1;
  static constexpr int pin_cs = 2;
  static constexpr int pin_reset_n = 3;
  static constexpr int pin_miso = 4;
  static constexpr int pin_mosi = 6;
  static constexpr std::uint8_t bitbang_direction = 0x4F;
  static constexpr int bitbang_rate = 750000;
  static constexpr std::size_t bitbang_chunk = 256;  // samples per USB write
  // Chunks written before the oldest is read back: 2048 samples, half the FT2232H's receive buffer.
  static constexpr std::size_t bitbang_chunks_in_flight = 8;

  static constexpr std::size_t page_size = 256;
  static constexpr std::uint32_t sector_size = 64 * 1024;
  static constexpr std::size_t verify_chunk_bitbang = 2096;
  static constexpr std::size_t verify_chunk_mpsse = 256;

  // Opens the chip at this USB location (device key, with or without the bus part).
  FtdiFlash(int vid, int pid, int interface, const std::string& location, int flags);
  // Opens the index-th chip with these ids.
  FtdiFlash(int vid, int pid, int interface, int index, int flags);
  // Restores the latency timer, leaves bit-bang mode and closes the chip.
  ~FtdiFlash();
  FtdiFlash(const FtdiFlash&) = delete;
  FtdiFlash& operator=(const FtdiFlash&) = delete;

  // Drives chip select and the FPGA reset line (1 = high).
  void set_gpio(int cs, int reset);

  // Serial NOR flash commands, each framed by selecting the flash with the FPGA in reset.
  void spi_power(bool on);
  std::vector<std::uint8_t> spi_read_id();
  void spi_write_enable();
  void spi_chip_erase();
  void spi_sector_erase(std::uint32_t address);
  void spi_page_program(std::uint32_t address, const std::uint8_t* data, std::size_t length);
  void spi_read(std::uint32_t address, std::uint8_t* buffer, std::size_t length);
  // Polls the status until the flash is no longer busy; Error once the operation's limit is over.
  void spi_wait_ready(BusyOperation operation);

  // The file's size without its trailing blocks of 256 erased (0xFF) bytes. "-" is standard input.
  std::size_t image_size(const std::string& path);
  // Erases the whole chip, or the 64 KiB sectors covering [start, start + length).
  void erase_range(bool whole_chip, std::uint32_t start, std::size_t length);
  // Programs the file's first `length` bytes page by page from `start`.
  void program_file(const std::string& path, std::uint32_t start, std::size_t length);
  // 0 when the flash from `start` holds the file's first `length` bytes, -1 at the first difference.
  int verify_file(const std::string& path, std::uint32_t start, std::size_t length);

  ProgressCallback m_progress_callback = [](State, int, int) {};
  BusyLimits m_busy_limits;

 private:
  struct Device;

  FtdiFlash(int vid, int pid, int interface, const std::string* location, int index, int flags);
  void initialise();
  bool mpsse() const { return (m_flags & mode_bitbang) == 0 && (m_flags & mode_mpsse) != 0; }
  bool talkative() const { return (m_flags & verbose) != 0; }

  // One SPI command: selects the flash, shifts `out` and gives back what came in (when asked).
  std::vector<std::uint8_t> command(const std::vector<std::uint8_t>& out, bool answer);
  std::vector<std::uint8_t> bitbang_command(const std::vector<std::uint8_t>& out, bool answer);
  static std::uint8_t gpio_sample(int cs, int reset);
  std::vector<std::uint8_t> mpsse_transfer(const std::vector<std::uint8_t>& out, bool answer);
  void write_all(const std::uint8_t* data, std::size_t length, std::string_view error_format);
  void read_exactly(std::uint8_t* data, std::size_t length, std::string_view error_format);
  void progress(State state, std::size_t done, std::size_t total) const;

  int m_flags;
  std::unique_ptr<Device> m_device;
};

// Mirrors the bit order of every byte (bit 7 becomes bit 0 and so on).
void reverse_bit_order(std::uint8_t* data, std::size_t length);
