#include "flashers/fpga/fpga_flasher.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace {

constexpr int settle_ms = 100;
constexpr std::string_view no_image_format =
    "The firmware file {} holds no image: it is empty or every byte in it is 0xFF";
constexpr std::string_view digest_differs_format = "The firmware file {} does not match the {} its entry gives";
constexpr std::string_view too_large_format = "The image ({} bytes) is larger than the {} bytes of flash the programmer can write";

// After a refusal the FPGA is let out of reset at once and starts again from its flash, which is
// unchanged. What the user must read is the refusal: a chip that fails here fails closing too.
void let_fpga_run(FtdiPinPort& pins) noexcept {
  try {
    pins.set_gpio(1, 1);
  } catch (const std::exception&) {
  }
}

IFlasher::State reported_state(FtdiFlash::State state) {
  switch (state) {
    case FtdiFlash::State::Erase: return IFlasher::State::Erasing;
    case FtdiFlash::State::Program: return IFlasher::State::Programming;
    default: return IFlasher::State::Verifying;
  }
}

}  // namespace

FpgaFlasher::FpgaFlasher(int vid, int pid, int interface, std::string location, ExpectedDigests image)
    : m_vid(vid),
      m_pid(pid),
      m_interface(interface),
      m_location(std::move(location)),
      m_image(std::move(image)),
      m_weights{{FtdiFlash::State::Erase, 50}, {FtdiFlash::State::Program, 700}, {FtdiFlash::State::Verify, 250}} {}

void FpgaFlasher::on_progress(FtdiFlash::State state, int done, int total) {
  const auto weight = m_weights.find(state);
  if (weight == m_weights.end()) return;
  const int per_mille = total == 0 ? m_progress_base
                                   : m_progress_base + static_cast<int>(std::int64_t{done} * weight->second / total);
  report(reported_state(state), per_mille, done, total, false);
}

bool FpgaFlasher::flash(const std::string& path, const CancelToken& /*cannot stop once it starts*/) {
  return in_reported_phase([&] { return run(path); });
}

bool FpgaFlasher::run(const std::string& path) {
  auto programmer = m_location.empty() ? std::make_unique<FtdiFlash>(m_vid, m_pid, m_interface, 0, bit_order)
                                       : std::make_unique<FtdiFlash>(m_vid, m_pid, m_interface, m_location, bit_order);
  programmer->m_progress_callback = [this](FtdiFlash::State state, int done, int total) {
    on_progress(state, done, total);
  };
  m_progress_base = 0;

  // Nothing is erased before the image and the flash have been looked at: an image that would
  // leave the flash empty or does not fit it, or a flash that does not answer, stops the run with
  // the old image still in place.
  report(State::Checking, 0, 0, 0, false);
  // The one read of the file: the digests are checked, and the flash written and verified, on
  // these bytes, so a file changed after the run's own check is never written.
  const std::vector<std::uint8_t> file = FtdiFlash::read_image(path);
  if (m_image.md5 || m_image.sha256) {
    if (const DigestMismatch mismatch = check_digests(file, m_image); mismatch != DigestMismatch::none) {
      throw Error(State::Checking, fmt::format(fmt::runtime(digest_differs_format), path,
                                               mismatch == DigestMismatch::sha256 ? "sha256" : "md5"));
    }
  }
  const std::size_t size = FtdiFlash::image_size(file);
  const std::span<const std::uint8_t> image(file.data(), size);
  if (size == 0) throw Error(State::Checking, fmt::format(fmt::runtime(no_image_format), path));
  FtdiPinPort& pins = programmer->pins();
  pins.set_gpio(1, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
  try {
    const std::size_t room = programmer->identify_flash();
    if (size > room) throw Error(State::Checking, fmt::format(fmt::runtime(too_large_format), size, room));
  } catch (const std::exception&) {
    let_fpga_run(pins);
    throw;
  }
  report(State::Erasing, 0, 0, static_cast<int>(size), false);

  programmer->erase_range(0, size);
  m_progress_base += m_weights.at(FtdiFlash::State::Erase);
  programmer->program(image, 0);
  m_progress_base += m_weights.at(FtdiFlash::State::Program);
  const int verified = programmer->verify(image, 0);

  // Let the FPGA load the new image.
  pins.set_gpio(1, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
  pins.set_gpio(1, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
  pins.set_gpio(1, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));

  if (verified != 0) throw Error(State::Verifying, std::string(verify_failed_text));
  return true;
}
