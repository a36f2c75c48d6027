// The file-driven operations of FtdiFlash: the image's size, erasing, programming and verifying.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "flashers/fpga/ftdi_flash.hpp"

namespace {

constexpr std::string_view open_failed_format = "Can't open {} for reading: {}";
constexpr std::string_view read_failed_format = "Can't read {}: {}";
constexpr std::string_view standard_input = "-";
// NOR flash reads as all ones after an erase, so bytes of this value need no programming.
constexpr std::uint8_t erased = 0xFF;

struct FileCloser {
  void operator()(std::FILE* file) const {
    // Standard input belongs to the process and stays open. unique_ptr skips the deleter for a
    // null pointer, so a failed fopen closes nothing.
    if (file != stdin) std::fclose(file);
  }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File open_image(const std::string& path) {
  if (path == standard_input) return File(stdin);
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) throw FtdiFlash::Error(fmt::format(fmt::runtime(open_failed_format), path, std::strerror(errno)));
  return file;
}

// Reads up to `length` bytes; fewer only at the end of the file.
std::size_t read_image(std::FILE* file, const std::string& path, std::uint8_t* data, std::size_t length) {
  const std::size_t got = std::fread(data, 1, length, file);
  // fread gives a short count both at the end of the file and on failure; ferror tells them apart,
  // so a failed read does not pass for a shorter image.
  if (got < length && std::ferror(file) != 0) {
    throw FtdiFlash::Error(fmt::format(fmt::runtime(read_failed_format), path, std::strerror(errno)));
  }
  return got;
}

// True for an empty range too: image_size relies on this when the file is a whole number of blocks
// and its last read returns nothing.
bool all_erased(const std::uint8_t* data, std::size_t length) {
  return std::all_of(data, data + length, [](std::uint8_t b) { return b == erased; });
}

}  // namespace

void FtdiFlash::progress(State state, std::size_t done, std::size_t total) const {
  m_progress_callback(state, static_cast<int>(done), static_cast<int>(total));
}

// Reads the whole file in page_size blocks and takes the trailing run of erased ones off its
// length. With 1024 bytes and data only in the first 300, blocks 2 and 3 are erased, so the result
// is 1024 - 2 * 256 = 512.
std::size_t FtdiFlash::image_size(const std::string& path) {
  const File file = open_image(path);
  std::array<std::uint8_t, page_size> block{};
  std::size_t total = 0;
  std::size_t erased_blocks = 0;  // the run of whole erased blocks at the end so far
  for (;;) {
    const std::size_t got = read_image(file.get(), path, block.data(), block.size());
    total += got;
    if (got < block.size()) {
      // A shorter last block that holds data ends the image; the erased blocks before it stay.
      if (!all_erased(block.data(), got)) erased_blocks = 0;
      break;
    }
    // A block with data restarts the run, so erased blocks between data stay in the image.
    erased_blocks = all_erased(block.data(), got) ? erased_blocks + 1 : 0;
  }
  return total - erased_blocks * page_size;
}

void FtdiFlash::erase_range(bool whole_chip, std::uint32_t start, std::size_t length) {
  if (whole_chip) {
    spi_write_enable();
    spi_chip_erase();
    spi_wait_ready(BusyOperation::ChipErase);
    return;
  }
  // Rounds outwards to whole sectors, in 64 bits so that the sum cannot wrap. Start 0x10100 with
  // length 0x20000 gives first 0x10000 and end 0x40000: three sectors, including the bytes before
  // start.
  const std::uint64_t end = (std::uint64_t{start} + length + sector_size - 1) / sector_size * sector_size;
  const std::uint32_t first = start - start % sector_size;
  progress(State::Erase, 0, end);
  for (std::uint64_t sector = first; sector < end; sector += sector_size) {
    spi_write_enable();
    spi_sector_erase(static_cast<std::uint32_t>(sector));
    std::this_thread::yield();
    spi_wait_ready(BusyOperation::SectorErase);
    progress(State::Erase, sector - first, end);
  }
  progress(State::Erase, end, end);
}

void FtdiFlash::program_file(const std::string& path, std::uint32_t start, std::size_t length) {
  const File file = open_image(path);
  progress(State::Program, 0, length);
  std::array<std::uint8_t, page_size> page{};
  std::size_t done = 0;
  while (done < length) {
    const std::uint32_t address = start + static_cast<std::uint32_t>(done);
    // A page program must not cross a page boundary, because the flash would wrap to the start of
    // the same page. From address 0x1F0 the first write takes 256 - 240 = 16 bytes, and the
    // following ones start on a page.
    const std::size_t wanted = std::min(length - done, page_size - address % page_size);
    const std::size_t got = read_image(file.get(), path, page.data(), wanted);
    if (got == 0) break;
    if ((m_flags & reverse_bits) != 0) reverse_bit_order(page.data(), got);
    // The flash drops its write enable after each program, so every page needs a new one.
    spi_write_enable();
    spi_page_program(address, page.data(), got);
    std::this_thread::yield();
    spi_wait_ready(BusyOperation::PageProgram);
    progress(State::Program, done, length);
    done += got;
  }
  progress(State::Program, length, length);
}

int FtdiFlash::verify_file(const std::string& path, std::uint32_t start, std::size_t length) {
  const File file = open_image(path);
  progress(State::Verify, 0, length);
  const std::size_t chunk = mpsse() ? verify_chunk_mpsse : verify_chunk_bitbang;
  std::vector<std::uint8_t> expected(chunk);
  std::vector<std::uint8_t> actual(chunk);
  std::size_t done = 0;
  while (done < length) {
    const std::size_t got = read_image(file.get(), path, expected.data(), std::min(chunk, length - done));
    if (got == 0) break;
    // The flash holds the bytes as program_file reversed them, so the expected side gets the same
    // reversal.
    if ((m_flags & reverse_bits) != 0) reverse_bit_order(expected.data(), got);
    spi_read(start + static_cast<std::uint32_t>(done), actual.data(), got);
    std::this_thread::yield();
    // Compares just the bytes read this time, as a short last chunk leaves older data behind it.
    // The first mismatch ends the check with -1; read failures throw instead.
    if (!std::equal(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(got), actual.begin())) return -1;
    progress(State::Verify, done, length);
    done += got;
  }
  progress(State::Verify, length, length);
  return 0;
}
