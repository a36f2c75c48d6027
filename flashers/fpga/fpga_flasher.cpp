#include "flashers/fpga/fpga_flasher.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <utility>

namespace {

constexpr int settle_ms = 100;

IFlasher::State reported_state(FtdiFlash::State state) {
  switch (state) {
    case FtdiFlash::State::Erase: return IFlasher::State::Erasing;
    case FtdiFlash::State::Program: return IFlasher::State::Programming;
    default: return IFlasher::State::Verifying;
  }
}

}  // namespace

FpgaFlasher::FpgaFlasher(int vid, int pid, int interface, std::string location)
    : m_vid(vid),
      m_pid(pid),
      m_interface(interface),
      m_location(std::move(location)),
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

  const std::size_t size = programmer->image_size(path);
  report(State::Erasing, 0, 0, static_cast<int>(size), false);

  FtdiPinPort& pins = programmer->pins();
  pins.set_gpio(1, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
  programmer->commands().spi_power(true);
  programmer->commands().spi_read_id();

  programmer->erase_range(0, size);
  m_progress_base += m_weights.at(FtdiFlash::State::Erase);
  programmer->program_file(path, 0, size);
  m_progress_base += m_weights.at(FtdiFlash::State::Program);
  const int verified = programmer->verify_file(path, 0, size);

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
