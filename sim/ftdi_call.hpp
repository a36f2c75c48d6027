#pragma once
// Shared pieces of the simulated libftdi entry points: the error texts libftdi reports, and the
// lookup of the open chip interface behind a context.
#include <mutex>
#include <optional>

#include <ftdi.h>

#include "sim/rig.hpp"

namespace sim::ftdi_call {

inline constexpr const char* usb_unavailable = "USB device unavailable";
inline constexpr const char* context_invalid = "ftdi context invalid";

// Sets the context's error text and gives the code back, as libftdi does.
inline int fail(ftdi_context* ctx, int code, const char* text) {
  if (ctx) ctx->error_str = text;
  return code;
}

struct OpenHandle {
  ContextState* state;
  VirtualChip* chip;
  ChipInterface* iface;
};

// The chip interface the context has open, or nothing when it has none.
inline std::optional<OpenHandle> open_handle(Rig& rig, const ftdi_context* ctx) {
  if (!ctx) return std::nullopt;
  ContextState* state = rig.state(ctx);
  if (!state || !state->chip) return std::nullopt;
  return OpenHandle{state, state->chip.get(), &state->chip->interface_at(state->interface_index)};
}

// The shape of most control requests: no open device gives `unavailable_code` and libftdi's
// "USB device unavailable"; a vanished chip fails the control transfer with `failed_code` and the
// call's own text; otherwise `action(handle, now)` runs under the rig's lock and the result is 0.
template <typename Action>
int control(ftdi_context* ctx, int unavailable_code, int failed_code, const char* failed_text, Action&& action) {
  Rig& rig = Rig::instance();
  std::lock_guard lock(rig.mutex());
  const auto handle = open_handle(rig, ctx);
  if (!handle) return fail(ctx, unavailable_code, usb_unavailable);
  const auto now = Clock::now();
  if (!handle->chip->plugged(now)) return fail(ctx, failed_code, failed_text);
  action(*handle, now);
  return 0;
}

}  // namespace sim::ftdi_call
