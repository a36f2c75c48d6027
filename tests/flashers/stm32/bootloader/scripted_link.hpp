/*
 * Lets the protocol code run without a serial port. ScriptedLink fills a Stm32Link whose read
 * function takes bytes from the front of answers and whose write function records the frame, then
 * calls on_write, which may change answers before the next read. ScriptedTarget points at such a
 * link and fills the command table directly, so a test can skip the connection. The link must
 * outlive its target, and replies have to be queued before the call that reads them.
 */
#pragma once
// A link driver record for protocol tests: answers come from a script, every write is recorded, a
// read past the script times out. Optionally an answer is queued per written frame (`on_write`).
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "flashers/stm32/bootloader/stm32_link.hpp"
#include "flashers/stm32/bootloader/stm32_protocol.hpp"

namespace stm32_test {

struct ScriptedLink {
  Stm32Link link{};
  std::deque<std::uint8_t> answers;
  std::vector<std::vector<std::uint8_t>> writes;
  std::size_t timed_out_reads = 0;
  std::function<void(ScriptedLink&, const std::vector<std::uint8_t>&)> on_write;

  explicit ScriptedLink(unsigned flags, const std::uint8_t* get_lengths = nullptr) {
    link.name = "scripted";
    link.flags = flags;
    link.state = this;
    link.get_reply_lengths = get_lengths;
    // int{...} gives each lambda the return type int, whatever type the constant has.
    link.open = [](Stm32Link*, const Stm32LinkOptions*) { return int{STM32_LINK_OK}; };
    link.close = [](Stm32Link*) { return int{STM32_LINK_OK}; };
    link.flush = [](Stm32Link*) { return int{STM32_LINK_OK}; };
    link.set_signal = [](Stm32Link*, int, int) { return int{STM32_LINK_OK}; };
    link.configuration = [](Stm32Link*) { return ""; };
    link.read = [](Stm32Link* l, std::uint8_t* data, std::size_t n) {
      auto* self = static_cast<ScriptedLink*>(l->state);
      // All or nothing: with 2 bytes queued, a read of 4 times out and leaves both in place.
      if (self->answers.size() < n) {
        ++self->timed_out_reads;
        return int{STM32_LINK_TIMEOUT};
      }
      for (std::size_t i = 0; i < n; ++i) {
        data[i] = self->answers.front();
        self->answers.pop_front();
      }
      return int{STM32_LINK_OK};
    };
    link.write = [](Stm32Link* l, const std::uint8_t* data, std::size_t n) {
      auto* self = static_cast<ScriptedLink*>(l->state);
      self->writes.emplace_back(data, data + n);
      // Called after recording, so writes.size() already counts this frame.
      if (self->on_write) self->on_write(*self, self->writes.back());
      return int{STM32_LINK_OK};
    };
  }
  // A copy's link.state would still point at the original object.
  ScriptedLink(const ScriptedLink&) = delete;
  ScriptedLink& operator=(const ScriptedLink&) = delete;

  void answer(std::initializer_list<std::uint8_t> bytes) { answers.insert(answers.end(), bytes); }
};

// A connected target on the scripted link for a known part, with the given command codes.
struct ScriptedTarget {
  Stm32Target target{};
  explicit ScriptedTarget(ScriptedLink& link, std::uint16_t pid, std::initializer_list<std::uint8_t> codes) {
    target.link = &link.link;
    // Clearing comes first, since the codes below fill only some slots.
    for (auto& slot : target.cmd) slot = STM32_CMD_NONE;
    target.cmd[STM32_CMD_GET] = 0x00;
    target.cmd[STM32_CMD_GET_VERSION] = 0x01;
    target.cmd[STM32_CMD_GET_ID] = 0x02;
    for (std::uint8_t code : codes) {
      // The high digit alone picks the slot, so 0x43 and 0x44 both land in erase and the later one
      // wins.
      switch (code & 0xF0) {
        case 0x10: target.cmd[STM32_CMD_READ] = code; break;
        case 0x20: target.cmd[STM32_CMD_GO] = code; break;
        case 0x30: target.cmd[STM32_CMD_WRITE] = code; break;
        case 0x40: target.cmd[STM32_CMD_ERASE] = code; break;
        case 0x70: target.cmd[STM32_CMD_WRITE_UNPROTECT] = code; break;
        case 0x80: target.cmd[STM32_CMD_READOUT_PROTECT] = code; break;
        case 0x90: target.cmd[STM32_CMD_READOUT_UNPROTECT] = code; break;
        case 0xA0: target.cmd[STM32_CMD_CRC] = code; break;
        default: break;
      }
    }
    target.pid = pid;
    // Null for an id the device table does not hold.
    target.dev = stm32_find_device(pid);
  }
  Stm32Target* operator->() { return &target; }
  Stm32Target* get() { return &target; }
};

inline constexpr unsigned uart_flags = STM32_LINK_BYTE_STREAM | STM32_LINK_OPTION_BYTES | STM32_LINK_NEEDS_SYNC |
                                       STM32_LINK_RETRY_READ;
inline constexpr std::uint8_t ACK = 0x79;
inline constexpr std::uint8_t NACK = 0x1F;
inline constexpr std::uint8_t BUSY = 0x76;

}  // namespace stm32_test
