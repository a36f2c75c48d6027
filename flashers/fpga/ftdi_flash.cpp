#include "flashers/fpga/ftdi_flash.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace {

constexpr std::string_view open_failed_format = "Can't open {} for reading: {}";
constexpr std::string_view read_failed_format = "Can't read {}: {}";
constexpr std::uint8_t erased = 0xFF;
constexpr std::size_t page_size = SpiNorCommands::page_size;
constexpr std::uint32_t sector_size = SpiNorCommands::sector_size;
using BusyOperation = SpiNorCommands::BusyOperation;

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File open_image(const std::string& path) {
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) throw FtdiFlash::Error(fmt::format(fmt::runtime(open_failed_format), path, std::strerror(errno)));
  return file;
}

// Reads up to `length` bytes; fewer only at the end of the file.
std::size_t read_image(std::FILE* file, const std::string& path, std::uint8_t* data, std::size_t length) {
  const std::size_t got = std::fread(data, 1, length, file);
  if (got < length && std::ferror(file) != 0) {
    throw FtdiFlash::Error(fmt::format(fmt::runtime(read_failed_format), path, std::strerror(errno)));
  }
  return got;
}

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

void FtdiFlash::apply_order(std::uint8_t* data, std::size_t length) const {
  if (m_order == BitOrder::Reversed) reverse_bit_order(data, length);
}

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
    erased_blocks = all_erased(block.data(), got) ? erased_blocks + 1 : 0;
  }
  return total - erased_blocks * page_size;
}

void FtdiFlash::erase_range(std::uint32_t start, std::size_t length) {
  const std::uint64_t end = (std::uint64_t{start} + length + sector_size - 1) / sector_size * sector_size;
  const std::uint32_t first = start - start % sector_size;
  progress(State::Erase, 0, end);
  for (std::uint64_t sector = first; sector < end; sector += sector_size) {
    m_commands.spi_write_enable();
    m_commands.spi_sector_erase(static_cast<std::uint32_t>(sector));
    std::this_thread::yield();
    m_commands.spi_wait_ready(BusyOperation::SectorErase);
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
    const std::size_t wanted = std::min(length - done, page_size - address % page_size);
    const std::size_t got = read_image(file.get(), path, page.data(), wanted);
    if (got == 0) break;
    apply_order(page.data(), got);
    m_commands.spi_write_enable();
    m_commands.spi_page_program(address, page.data(), got);
    std::this_thread::yield();
    m_commands.spi_wait_ready(BusyOperation::PageProgram);
    progress(State::Program, done, length);
    done += got;
  }
  progress(State::Program, length, length);
}

int FtdiFlash::verify_file(const std::string& path, std::uint32_t start, std::size_t length) {
  const File file = open_image(path);
  progress(State::Verify, 0, length);
  std::vector<std::uint8_t> expected(verify_chunk);
  std::vector<std::uint8_t> actual(verify_chunk);
  std::size_t done = 0;
  while (done < length) {
    const std::size_t got = read_image(file.get(), path, expected.data(), std::min(verify_chunk, length - done));
    if (got == 0) break;
    apply_order(expected.data(), got);
    m_commands.spi_read(start + static_cast<std::uint32_t>(done), actual.data(), got);
    std::this_thread::yield();
    if (!std::equal(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(got), actual.begin())) return -1;
    progress(State::Verify, done, length);
    done += got;
  }
  progress(State::Verify, length, length);
  return 0;
}

void reverse_bit_order(std::uint8_t* data, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    std::uint8_t in = data[i];
    std::uint8_t out = 0;
    for (int b = 0; b < 8; ++b) {
      out = static_cast<std::uint8_t>((out << 1) | (in & 1));
      in = static_cast<std::uint8_t>(in >> 1);
    }
    data[i] = out;
  }
}
