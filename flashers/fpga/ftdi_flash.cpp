/*
 * Moves an image file into SPI flash and checks it there. The image is read whole into memory and
 * cut to the size worth writing; program and verify both pass the bytes through ordered, so that
 * written and expected bytes agree. Erasing and programming share one cycle per sector or page:
 * enable writing, send the command, wait until the flash is ready. identify_flash powers the flash
 * up and so comes before the other flash operations, and erase_range comes before program, because
 * programming NOR flash only clears bits.
 */
#include "flashers/fpga/ftdi_flash.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace {

constexpr std::string_view open_failed_format = "Can't open {} for reading: {}";
constexpr std::string_view read_failed_format = "Can't read {}: {}";
constexpr std::string_view changed_format =
    "The firmware file {} changed while it was read: {} bytes read where it had {}";
constexpr std::string_view no_flash_format =
    "No SPI flash answers (ID {:02X} {:02X} {:02X}): check the interface and the cable";
constexpr std::uint8_t erased = 0xFF;
constexpr std::size_t page_size = SpiNorCommands::page_size;
constexpr std::uint32_t sector_size = SpiNorCommands::sector_size;
constexpr std::size_t read_block = 65536;
using BusyOperation = SpiNorCommands::BusyOperation;

// Owns the file descriptor, so a throw in read_image still closes the file; a copy would close it
// twice, hence none is allowed.
class Descriptor {
 public:
  explicit Descriptor(int fd) : m_fd(fd) {}
  ~Descriptor() {
    if (m_fd >= 0) ::close(m_fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return m_fd; }

 private:
  int m_fd;
};

bool all_erased(const std::uint8_t* data, std::size_t length) {
  return std::all_of(data, data + length, [](std::uint8_t b) { return b == erased; });
}

}  // namespace

FtdiFlash::FtdiFlash(int vid, int pid, int interface, const std::string& location, BitOrder order)
    : m_pins(vid, pid, interface, location), m_order(order) {}

FtdiFlash::FtdiFlash(int vid, int pid, int interface, int index, BitOrder order)
    : m_pins(vid, pid, interface, index), m_order(order) {}

void FtdiFlash::progress(State state, std::size_t done, std::size_t total) const {
  m_progress_callback(state, static_cast<int>(done), static_cast<int>(total));
}

std::vector<std::uint8_t> FtdiFlash::ordered(std::span<const std::uint8_t> bytes) const {
  std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
  if (m_order == BitOrder::Reversed) reverse_bit_order(copy.data(), copy.size());
  return copy;
}

std::vector<std::uint8_t> FtdiFlash::read_image(const std::string& path) {
  const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) throw Error(fmt::format(fmt::runtime(open_failed_format), path, std::strerror(errno)));
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) {
    throw Error(fmt::format(fmt::runtime(read_failed_format), path, std::strerror(errno)));
  }
  // A regular file says how long it is; anything else (a pipe) is read to its end.
  const bool sized = S_ISREG(status.st_mode);
  std::vector<std::uint8_t> image;
  if (sized) image.reserve(static_cast<std::size_t>(status.st_size));
  std::vector<std::uint8_t> block(read_block);
  for (;;) {
    const ssize_t got = ::read(file.get(), block.data(), block.size());
    // A signal arrived before any data was read; nothing is lost, so the read is repeated.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw Error(fmt::format(fmt::runtime(read_failed_format), path, std::strerror(errno)));
    if (got == 0) break;
    image.insert(image.end(), block.begin(), block.begin() + got);
  }
  if (sized && image.size() != static_cast<std::size_t>(status.st_size)) {
    throw Error(fmt::format(fmt::runtime(changed_format), path, image.size(), status.st_size));
  }
  return image;
}

std::size_t FtdiFlash::image_size(std::span<const std::uint8_t> image) {
  // Only blocks at the end are dropped; an erased block between data stays, since an offset in the
  // image fixes its place in the flash.
  std::size_t end = image.size();
  // A shorter last block that holds data ends the image; the whole erased blocks before the end
  // are left out.
  if (const std::size_t tail = end % page_size; tail != 0) {
    // With 1000 bytes the tail is 1000 % 256 = 232: if it holds data the size is 1000, otherwise
    // 768, and whole blocks are looked at from there.
    if (!all_erased(image.data() + end - tail, tail)) return end;
    end -= tail;
  }
  while (end > 0 && all_erased(image.data() + end - page_size, page_size)) end -= page_size;
  return end;
}

std::size_t FtdiFlash::identify_flash() {
  m_commands.spi_power(true);
  const std::vector<std::uint8_t> id = m_commands.spi_read_id();
  if (SpiNorCommands::nothing_answers(id)) {
    throw Error(fmt::format(fmt::runtime(no_flash_format), id.at(0), id.at(1), id.at(2)));
  }
  return SpiNorCommands::reachable_size(id);
}

void FtdiFlash::erase_range(std::uint32_t start, std::size_t length) {
  // Rounded up to a sector border, in 64 bits so that a range ending at 4 GiB does not wrap: start
  // 0 and length 70000 give 131072, two sectors. Whole sectors are erased, including bytes around
  // the range.
  const std::uint64_t end = (std::uint64_t{start} + length + sector_size - 1) / sector_size * sector_size;
  const std::uint32_t first = start - start % sector_size;
  progress(State::Erase, 0, end);
  for (std::uint64_t sector = first; sector < end; sector += sector_size) {
    // The flash clears its write enable after each erase or program command, so it is set anew for
    // every sector.
    m_commands.spi_write_enable();
    m_commands.spi_sector_erase(static_cast<std::uint32_t>(sector));
    std::this_thread::yield();
    m_commands.spi_wait_ready(BusyOperation::SectorErase);
    progress(State::Erase, sector - first, end);
  }
  progress(State::Erase, end, end);
}

void FtdiFlash::program(std::span<const std::uint8_t> image, std::uint32_t start) {
  const std::size_t length = image.size();
  progress(State::Program, 0, length);
  std::size_t done = 0;
  while (done < length) {
    const std::uint32_t address = start + static_cast<std::uint32_t>(done);
    // A page program that runs over a page border wraps to the start of that page, so each write
    // stops at the border: start 100 with 600 bytes gives 156, 256 and 188.
    const std::size_t count = std::min(length - done, page_size - address % page_size);
    const std::vector<std::uint8_t> page = ordered(image.subspan(done, count));
    m_commands.spi_write_enable();
    m_commands.spi_page_program(address, page.data(), count);
    std::this_thread::yield();
    m_commands.spi_wait_ready(BusyOperation::PageProgram);
    progress(State::Program, done, length);
    done += count;
  }
  progress(State::Program, length, length);
}

int FtdiFlash::verify(std::span<const std::uint8_t> image, std::uint32_t start) {
  const std::size_t length = image.size();
  progress(State::Verify, 0, length);
  std::vector<std::uint8_t> actual(verify_chunk);
  std::size_t done = 0;
  while (done < length) {
    // 5000 bytes are read as 2096, 2096 and 808; the last read fills only the front of actual, and
    // only count bytes are compared.
    const std::size_t count = std::min(verify_chunk, length - done);
    const std::vector<std::uint8_t> expected = ordered(image.subspan(done, count));
    m_commands.spi_read(start + static_cast<std::uint32_t>(done), actual.data(), count);
    std::this_thread::yield();
    // A mismatch returns at once, without the closing progress report.
    if (!std::equal(expected.begin(), expected.end(), actual.begin())) return -1;
    progress(State::Verify, done, length);
    done += count;
  }
  progress(State::Verify, length, length);
  return 0;
}

void reverse_bit_order(std::uint8_t* data, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    std::uint8_t in = data[i];
    std::uint8_t out = 0;
    // The lowest bit of in is pushed into out from the right, so the first one taken ends highest:
    // 0x16 becomes 0x68.
    for (int b = 0; b < 8; ++b) {
      out = static_cast<std::uint8_t>((out << 1) | (in & 1));
      in = static_cast<std::uint8_t>(in >> 1);
    }
    data[i] = out;
  }
}
