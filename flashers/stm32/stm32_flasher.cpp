/*
 * Turns one flash call into a blocking run of the bootloader client, with a relay that supplies
 * its console, progress and cancel hooks and converts its result into a return value or an
 * exception.
 */
#include "flashers/stm32/stm32_flasher.hpp"

#include <fmt/format.h>

#include "flashers/stm32/bootloader/stm32_client.hpp"
#include "flashers/stm32/stm32_client_relay.hpp"

namespace {

// Ids are zero-padded to four hex digits: vid 1027 becomes 0x0403.
constexpr const char* device_format = "0x{:04x}:0x{:04x}:{}/{}";
constexpr int baud_rate = 115200;
constexpr const char* standard_input = "-";
constexpr const char* file_named_dash = "./-";

}  // namespace

Stm32Flasher::Stm32Flasher(int vid, int pid, int interface, const std::string& location)
    : m_device(fmt::format(device_format, vid, pid, interface, location)) {}

bool Stm32Flasher::flash(const std::string& path, const CancelToken& cancel) {
  m_progress_callback(State::Initializing, 0, 0, 0, true);
  Stm32ClientOptions options;
  options.baud_rate = baud_rate;
  options.operation = STM32_OP_WRITE;
  // "-" would be standard input to the client; an image file of that name is meant.
  options.filename = path == standard_input ? file_named_dash : path;
  options.verify = true;
  options.reset = true;
  options.device = m_device;
  Stm32ClientRelay relay(m_progress_callback, cancel);
  const Stm32ClientHooks hooks = relay.hooks();
  // The client has returned before finish runs, so an exception thrown there does not unwind
  // through it.
  return relay.finish(stm32_client_run(&options, &hooks));
}
