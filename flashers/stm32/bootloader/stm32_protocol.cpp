// Frames, acknowledgements, resynchronisation, connecting and plain memory access of the STM32 ROM
// bootloader protocol.
#include "flashers/stm32/bootloader/stm32_protocol.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

namespace {

constexpr std::uint8_t ACK = 0x79;
constexpr std::uint8_t NACK = 0x1F;
// Sent while an operation is still running; stm32_wait_ack reads on past it.
constexpr std::uint8_t BUSY = 0x76;
constexpr std::uint8_t SYNC = 0x7F;

// The clock counts whole seconds, so a pass may start until it reads 35 more than at the
// beginning.
constexpr unsigned resync_seconds = 34;
constexpr int resync_write_pause_ms = 500;
// Used for bootloader versions that the link's table does not list, and for links without a table.
constexpr std::size_t default_get_length = 17;
constexpr unsigned write_ack_seconds = 1;
constexpr std::uint8_t write_no_stretch = 0x32;

constexpr const char* msg_read_ack = "Failed to read ACK byte\n";
constexpr const char* msg_not_ack = "Got byte 0x%02x instead of ACK\n";
constexpr const char* msg_send_command = "Failed to send command\n";
constexpr const char* msg_command_nack = "Got NACK from device on command 0x%02x\n";
constexpr const char* msg_command_unexpected = "Unexpected reply from device on command 0x%02x\n";
constexpr const char* msg_resync = "Re sync (len = %d)\n";
constexpr const char* msg_send_init = "Failed to send init to device\n";
constexpr const char* msg_not_closed = "Warning: the interface was not closed properly.\n";
constexpr const char* msg_init_failed = "Failed to init device.\n";
constexpr const char* msg_resend_init = "Failed to resend init to device\n";
constexpr const char* msg_init_timeout = "Failed to init device, timeout.\n";
constexpr const char* msg_init_retry = "Failed to init device after retry.\n";
constexpr const char* msg_unknown_first = "GET returns unknown commands (0x%2x";
constexpr const char* msg_unknown_next = ", 0x%2x";
constexpr const char* msg_unknown_end = ")\n";
constexpr const char* msg_bad_get = "Error: bootloader did not returned correct information from GET command\n";
constexpr const char* msg_short_pid = "Only %d bytes sent in the PID, unknown/unsupported device\n";
constexpr const char* msg_extra_pid = "This bootloader returns %d extra bytes in PID:";
constexpr const char* msg_extra_pid_byte = " %02x";
constexpr const char* msg_unknown_device = "Unknown/unsupported device (Device ID: 0x%03x)\n";
constexpr const char* msg_read_limit = "Error: READ length limit at 256 bytes\n";
constexpr const char* msg_no_read = "Error: READ command not implemented in bootloader.\n";
constexpr const char* msg_write_limit = "Error: WRITE length limit at 256 bytes\n";
constexpr const char* msg_write_align = "Error: WRITE address must be 4 byte aligned\n";
constexpr const char* msg_no_write = "Error: WRITE command not implemented in bootloader.\n";
constexpr const char* msg_no_go = "Error: GO command not implemented in bootloader.\n";

constexpr const char* attention_lines[] = {
    "Attention !\n",
    "\tThe %s operation was possibly executed, however a driver\n",
    "\ttimeout might have occured while waiting for acknowledgment\n",
    "\tof finished operation.\n",
    "\tThis can be caused by your I2C controller not accepting\n",
    "\t\"clock stretching\" as required by the bootloader,\n",
    "\tor timing out too early.\n",
    "\tPlease see the I2C notes in the kvxboot documentation.\n",
};

// Whole seconds of calendar time, which is why the deadlines in this protocol are given in
// seconds.
std::int64_t system_clock() { return static_cast<std::int64_t>(std::time(nullptr)); }
std::int64_t (*g_clock)() = system_clock;

bool has_flag(const Stm32Target* t, unsigned flag) { return (t->link->flags & flag) != 0; }

int link_read(Stm32Target* t, std::uint8_t* data, std::size_t n) { return t->link->read(t->link, data, n); }
int link_write(Stm32Target* t, const std::uint8_t* data, std::size_t n) { return t->link->write(t->link, data, n); }

// Writes 0xFF 0x00 until the bootloader answers NACK, for at most 35 seconds.
int resync(Stm32Target* t) {
  const std::int64_t start = g_clock();
  const std::uint8_t frame[2] = {0xFF, 0x00};
  while (g_clock() <= start + resync_seconds) {
    if (link_write(t, frame, 2) != STM32_LINK_OK) {
      // A link that fails at once would otherwise be written to in a tight loop; the pause counts
      // towards the time limit.
      std::this_thread::sleep_for(std::chrono::milliseconds(resync_write_pause_ms));
      continue;
    }
    std::uint8_t answer = 0;
    // A NACK shows that the bootloader took the pair as a command and refused it, so it is ready
    // for a new one. Any other byte may belong to an interrupted reply and is dropped.
    if (link_read(t, &answer, 1) == STM32_LINK_OK && answer == NACK) return STM32_OK;
  }
  return STM32_FAIL;
}

// Reads the reply of a command whose first byte announces its length into `data` (at least 257 bytes).
int get_reply(Stm32Target* t, std::uint8_t code, std::size_t expected, std::uint8_t* data) {
  // The announced number N is one less than the bytes that follow it, so a whole reply is N + 2
  // bytes. The command's closing acknowledgement is left for the caller to read.
  if (stm32_send_command(t, code, 0) != STM32_OK) return STM32_FAIL;
  if (has_flag(t, STM32_LINK_BYTE_STREAM)) {
    if (link_read(t, data, 1) != STM32_LINK_OK) return STM32_FAIL;
    // With N = 11 this reads 12 more bytes. The largest N, 255, makes 257 bytes in all, which sets
    // the minimum size of `data`.
    return link_read(t, data + 1, std::size_t{data[0]} + 1) == STM32_LINK_OK ? STM32_OK : STM32_FAIL;
  }
  // Other links fetch the reply in a single read, so its size has to be guessed beforehand: GET ID
  // expects 1 and asks for 3 bytes.
  if (link_read(t, data, expected + 2) == STM32_LINK_OK) {
    if (data[0] == expected) return STM32_OK;
    stm32_print(t->link->console, STM32_CONSOLE_ERROR, msg_resync, data[0]);
    // The guess was wrong but the first byte gives the true length. The bootloader is brought back
    // to waiting for a command, and the command is sent again for a read of the right size.
    if (resync(t) != STM32_OK || stm32_send_command(t, code, 0) != STM32_OK) return STM32_FAIL;
    return link_read(t, data, std::size_t{data[0]} + 2) == STM32_LINK_OK ? STM32_OK : STM32_FAIL;
  }
  // The read failed, so the length is unknown. The command is repeated to fetch only that byte,
  // then once more after another resynchronisation to read the whole reply.
  if (resync(t) != STM32_OK || stm32_send_command(t, code, 0) != STM32_OK) return STM32_FAIL;
  if (link_read(t, data, 1) != STM32_LINK_OK) return STM32_FAIL;
  stm32_print(t->link->console, STM32_CONSOLE_ERROR, msg_resync, data[0]);
  if (resync(t) != STM32_OK || stm32_send_command(t, code, 0) != STM32_OK) return STM32_FAIL;
  return link_read(t, data, std::size_t{data[0]} + 2) == STM32_LINK_OK ? STM32_OK : STM32_FAIL;
}

// Sends 0x7F and reads the answer; STM32_OK when the bootloader is listening.
int synchronise(Stm32Target* t) {
  const std::uint8_t sync = SYNC;
  if (link_write(t, &sync, 1) != STM32_LINK_OK) {
    stm32_puts(t->link->console, STM32_CONSOLE_ERROR, msg_send_init);
    return STM32_FAIL;
  }
  std::uint8_t answer = 0;
  int result = link_read(t, &answer, 1);
  if (result == STM32_LINK_OK && answer == ACK) return STM32_OK;
  // The bootloader was already synchronised and rejected the byte, which still proves that it is
  // listening.
  if (result == STM32_LINK_OK && answer == NACK) {
    stm32_puts(t->link->console, STM32_CONSOLE_ERROR, msg_not_closed);
    return STM32_OK;
  }
  if (result != STM32_LINK_TIMEOUT) {
    stm32_puts(t->link->console, STM32_CONSOLE_ERROR, msg_init_failed);
    return STM32_FAIL;
  }
  // Silence can mean that a bootloader already in use took the first 0x7F as a command code and
  // awaits its complement, 0x80. A second 0x7F completes a bad pair, so a NACK is the one good
  // answer here.
  if (link_write(t, &sync, 1) != STM32_LINK_OK) {
    stm32_puts(t->link->console, STM32_CONSOLE_ERROR, msg_resend_init);
    return STM32_FAIL;
  }
  result = link_read(t, &answer, 1);
  if (result == STM32_LINK_OK && answer == NACK) return STM32_OK;
  stm32_puts(t->link->console, STM32_CONSOLE_ERROR, result == STM32_LINK_TIMEOUT ? msg_init_timeout : msg_init_retry);
  return STM32_FAIL;
}

int get_version(Stm32Target* t) {
  // The code is written out because the command table is filled only later, by get_commands.
  if (stm32_send_command(t, 0x01, 0) != STM32_OK) return STM32_FAIL;
  std::uint8_t reply[3] = {0, 0, 0};
  const std::size_t length = has_flag(t, STM32_LINK_OPTION_BYTES) ? 3 : 1;
  if (link_read(t, reply, length) != STM32_LINK_OK) return STM32_FAIL;
  // For 79 31 00 the version becomes 0x31 and the first option byte 0x00, and one more byte is
  // read for the second.
  if (length == 3 && reply[0] == ACK && reply[1] == 0x31) {
    // A stray ACK in front of the version: drop it and read the missing option byte.
    reply[0] = reply[1];
    reply[1] = reply[2];
    if (link_read(t, &reply[2], 1) != STM32_LINK_OK) return STM32_FAIL;
  }
  t->version = reply[0];
  t->option1 = length == 3 ? reply[1] : 0;
  t->option2 = length == 3 ? reply[2] : 0;
  // The closing acknowledgement must be consumed, or the next command would read it as its own.
  return stm32_wait_ack(t, 0) == STM32_OK ? STM32_OK : STM32_FAIL;
}

// Stores a command code from GET in its slot; false for a code this client does not know.
bool store_command(Stm32Target* t, std::uint8_t code) {
  // Codes that are variants of one operation share a slot and are marked `paired`; the others have
  // a slot to themselves.
  int slot = -1;
  bool paired = true;
  switch (code) {
    case 0x00: slot = STM32_CMD_GET; paired = false; break;
    case 0x01: slot = STM32_CMD_GET_VERSION; paired = false; break;
    case 0x02: slot = STM32_CMD_GET_ID; paired = false; break;
    case 0x11: slot = STM32_CMD_READ; paired = false; break;
    case 0x21: slot = STM32_CMD_GO; paired = false; break;
    case 0x31: case 0x32: slot = STM32_CMD_WRITE; break;
    case 0x43: case 0x44: case 0x45: slot = STM32_CMD_ERASE; break;
    case 0x63: case 0x64: slot = STM32_CMD_WRITE_PROTECT; break;
    case 0x73: case 0x74: slot = STM32_CMD_WRITE_UNPROTECT; break;
    case 0x82: case 0x83: slot = STM32_CMD_READOUT_PROTECT; break;
    case 0x92: case 0x93: slot = STM32_CMD_READOUT_UNPROTECT; break;
    case 0xA1: slot = STM32_CMD_CRC; paired = false; break;
    default: return false;
  }
  std::uint8_t& entry = t->cmd[slot];
  // The highest variant wins whatever the order: 0x31 and 0x32 leave 0x32. Other code relies on
  // the choice, since the variant decides the erase frame format and whether the Attention notice
  // applies.
  if (!paired || entry == STM32_CMD_NONE || code > entry) entry = code;
  return true;
}

// Needs t->version from get_version to look up the expected reply length: with the I2C table,
// version 0x11 expects 17 and so asks for 19 bytes.
int get_commands(Stm32Target* t) {
  std::size_t expected = default_get_length;
  for (const std::uint8_t* entry = t->link->get_reply_lengths; entry && entry[1] != 0; entry += 2) {
    if (entry[0] == t->version) {
      expected = entry[1];
      break;
    }
  }
  std::uint8_t reply[STM32_MAX_TRANSFER + 2] = {};
  if (get_reply(t, 0x00, expected, reply) != STM32_OK) return STM32_FAIL;
  const std::size_t count = reply[0];
  t->bl_version = reply[1];
  bool listed_unknown = false;
  // Byte 0 is the count and byte 1 the version, so the command codes run from index 2 to count +
  // 1.
  for (std::size_t i = 2; i <= count + 1; ++i) {
    // Codes without a slot are listed in one message and otherwise ignored; they do not fail the
    // connection.
    if (!store_command(t, reply[i])) {
      stm32_print(t->link->console, STM32_CONSOLE_ERROR, listed_unknown ? msg_unknown_next : msg_unknown_first, reply[i]);
      listed_unknown = true;
    }
  }
  if (listed_unknown) stm32_puts(t->link->console, STM32_CONSOLE_ERROR, msg_unknown_end);
  return stm32_wait_ack(t, 0) == STM32_OK ? STM32_OK : STM32_FAIL;
}

int get_id(Stm32Target* t) {
  std::uint8_t reply[STM32_MAX_TRANSFER + 2] = {};
  if (get_reply(t, t->cmd[STM32_CMD_GET_ID], 1, reply) != STM32_OK) return STM32_FAIL;
  const int count = reply[0];
  const int bytes = count + 1;
  // The device ID takes two bytes, so a count of 0, meaning one byte, is not enough.
  if (bytes < 2) {
    stm32_print(t->link->console, STM32_CONSOLE_ERROR, msg_short_pid, bytes);
    return STM32_FAIL;
  }
  // High byte first: 04 13 gives 0x0413.
  t->pid = static_cast<std::uint16_t>((reply[1] << 8) | reply[2]);
  if (count != 1) {
    stm32_print(t->link->console, STM32_CONSOLE_ERROR, msg_extra_pid, bytes);
    for (int i = 2; i <= count + 1; ++i) stm32_print(t->link->console, STM32_CONSOLE_ERROR, msg_extra_pid_byte, reply[i]);
    stm32_puts(t->link->console, STM32_CONSOLE_ERROR, "\n");
  }
  return stm32_wait_ack(t, 0) == STM32_OK ? STM32_OK : STM32_FAIL;
}

}  // namespace

// The clock is shared by the whole process; null brings back the system clock.
void stm32_set_clock(std::int64_t (*now)()) { g_clock = now ? now : system_clock; }

void stm32_print_attention(Stm32Target* t, const char* operation) {
  // Only one of the lines has a %s, and the operation name is passed with each of them. A percent
  // sign added to another line would be taken as a conversion too.
  for (const char* line : attention_lines) stm32_print(t->link->console, STM32_CONSOLE_ERROR, line, operation);
}

// Tells an acknowledgement (STM32_OK) from a refusal (STM32_NACK) and from everything else
// (STM32_FAIL). A refusal prints nothing here, so the caller decides how to word it.
int stm32_wait_ack(Stm32Target* t, unsigned deadline_s) {
  const std::int64_t start = g_clock();
  // A deadline of 0 allows a single timed-out read, and links without the retry flag ignore the
  // deadline.
  const bool retry = has_flag(t, STM32_LINK_RETRY_READ) && deadline_s > 0;
  for (;;) {
    std::uint8_t byte = 0;
    const int result = link_read(t, &byte, 1);
    // The deadline is checked between reads and does not cut one short. With reads that give up
    // after 5 seconds, a deadline of 1 allows one read and a deadline of 35 about seven.
    if (result == STM32_LINK_TIMEOUT && retry && start + deadline_s > g_clock()) {
      continue;
    }
    if (result != STM32_LINK_OK) {
      stm32_puts(t->link->console, STM32_CONSOLE_ERROR, msg_read_ack);
      return STM32_FAIL;
    }
    if (byte == ACK) return STM32_OK;
    if (byte == NACK) return STM32_NACK;
    // Goes on without consulting the deadline, so the wait ends with another byte or a failed
    // read.
    if (byte == BUSY) continue;
    stm32_print(t->link->console, STM32_CONSOLE_ERROR, msg_not_ack, byte);
    return STM32_FAIL;
  }
}

int stm32_send_command(Stm32Target* t, std::uint8_t code, unsigned deadline_s) {
  // The complement lets the bootloader check the code: 0x11 is sent as 11 EE. The same frame
  // carries other single-byte values, such as the read length.
  const std::uint8_t frame[2] = {code, static_cast<std::uint8_t>(~code)};
  if (link_write(t, frame, 2) != STM32_LINK_OK) {
    stm32_puts(t->link->console, STM32_CONSOLE_ERROR, msg_send_command);
    return STM32_FAIL;
  }
  const int ack = stm32_wait_ack(t, deadline_s);
  if (ack == STM32_OK) return STM32_OK;
  // A refusal and a wrong answer differ in the message but both come back as STM32_FAIL.
  stm32_print(t->link->console, STM32_CONSOLE_ERROR, ack == STM32_NACK ? msg_command_nack : msg_command_unexpected, code);
  return STM32_FAIL;
}

// Sends four bytes, high byte first, and their XOR: 0x08000100 goes as 08 00 01 00 09. Unlike
// stm32_send_command it does not wait for the acknowledgement; the caller must.
int stm32_send_address(Stm32Target* t, std::uint32_t address) {
  std::uint8_t frame[5] = {static_cast<std::uint8_t>(address >> 24), static_cast<std::uint8_t>(address >> 16),
                           static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address), 0};
  frame[4] = static_cast<std::uint8_t>(frame[0] ^ frame[1] ^ frame[2] ^ frame[3]);
  return link_write(t, frame, 5) == STM32_LINK_OK ? STM32_OK : STM32_FAIL;
}

// Returns a target that the caller frees with stm32_release, or null after any failure. The link
// must already be open; it is borrowed, and no path here closes it.
Stm32Target* stm32_connect(Stm32Link* link, bool send_sync) {
  auto* t = static_cast<Stm32Target*>(std::calloc(1, sizeof(Stm32Target)));
  if (!t) return nullptr;
  t->link = link;
  // Slots start as "not offered", so a command missing from the GET reply is recognised later.
  // memset works because the entries are single bytes.
  std::memset(t->cmd, STM32_CMD_NONE, sizeof t->cmd);
  // The order matters: nothing is answered before synchronisation, and get_commands needs the
  // version that get_version stored.
  const bool ok = (!(link->flags & STM32_LINK_NEEDS_SYNC) || !send_sync || synchronise(t) == STM32_OK) &&
                  get_version(t) == STM32_OK && get_commands(t) == STM32_OK;
  if (!ok) {
    stm32_release(t);
    return nullptr;
  }
  // get_id takes its code from the table, so this check has to come before it.
  if (t->cmd[STM32_CMD_GET] == STM32_CMD_NONE || t->cmd[STM32_CMD_GET_VERSION] == STM32_CMD_NONE ||
      t->cmd[STM32_CMD_GET_ID] == STM32_CMD_NONE) {
    stm32_puts(t->link->console, STM32_CONSOLE_ERROR, msg_bad_get);
    stm32_release(t);
    return nullptr;
  }
  if (get_id(t) != STM32_OK) {
    stm32_release(t);
    return nullptr;
  }
  t->dev = stm32_find_device(t->pid);
  // Reset and erase use t->dev without testing it, so a target with an unknown ID is not handed
  // out.
  if (!t->dev) {
    stm32_print(t->link->console, STM32_CONSOLE_ERROR, msg_unknown_device, t->pid);
    stm32_release(t);
    return nullptr;
  }
  return t;
}

void stm32_release(Stm32Target* target) { std::free(target); }

// Reads up to STM32_MAX_TRANSFER bytes in three acknowledged steps: command, address, length. The
// data comes back without a checksum.
int stm32_read_memory(Stm32Target* t, std::uint32_t address, std::uint8_t* data, std::size_t length) {
  if (length == 0) return STM32_OK;
  if (length > STM32_MAX_TRANSFER) {
    stm32_puts(t->link->console, STM32_CONSOLE_ERROR, msg_read_limit);
    return STM32_FAIL;
  }
  if (t->cmd[STM32_CMD_READ] == STM32_CMD_NONE) {
    stm32_puts(t->link->console, STM32_CONSOLE_ERROR, msg_no_read);
    return STM32_NOT_OFFERED;
  }
  if (stm32_send_command(t, t->cmd[STM32_CMD_READ], 0) != STM32_OK) return STM32_FAIL;
  if (stm32_send_address(t, address) != STM32_OK || stm32_wait_ack(t, 0) != STM32_OK) return STM32_FAIL;
  // The length is sent minus one to fit a byte, and the command frame adds the complement it
  // needs: 16 bytes go as 0F F0, and 256 as FF 00.
  if (stm32_send_command(t, static_cast<std::uint8_t>(length - 1), 0) != STM32_OK) return STM32_FAIL;
  return link_read(t, data, length) == STM32_LINK_OK ? STM32_OK : STM32_FAIL;
}

int stm32_write_memory(Stm32Target* t, std::uint32_t address, const std::uint8_t* data, std::size_t length) {
  if (length == 0) return STM32_OK;
  if (length > STM32_MAX_TRANSFER) {
    stm32_puts(t->link->console, STM32_CONSOLE_ERROR, msg_write_limit);
    return STM32_FAIL;
  }
  if (address % 4 != 0) {
    stm32_puts(t->link->console, STM32_CONSOLE_ERROR, msg_write_align);
    return STM32_FAIL;
  }
  if (t->cmd[STM32_CMD_WRITE] == STM32_CMD_NONE) {
    stm32_puts(t->link->console, STM32_CONSOLE_ERROR, msg_no_write);
    return STM32_NOT_OFFERED;
  }
  if (stm32_send_command(t, t->cmd[STM32_CMD_WRITE], 0) != STM32_OK) return STM32_FAIL;
  if (stm32_send_address(t, address) != STM32_OK || stm32_wait_ack(t, 0) != STM32_OK) return STM32_FAIL;

  // Rounds up to whole words: 5 bytes become 8. The added bytes are written to the target as well,
  // over what follows the data.
  const std::size_t padded = (length + 3) / 4 * 4;
  std::uint8_t frame[STM32_MAX_TRANSFER + 2];
  frame[0] = static_cast<std::uint8_t>(padded - 1);
  std::memcpy(frame + 1, data, length);
  // 0xFF is the erased state of this flash, so the padding programs nothing there.
  std::memset(frame + 1 + length, 0xFF, padded - length);
  std::uint8_t checksum = 0;
  // The XOR covers the length byte and the padded data, hence the `<=`. One byte 0xAA is sent as
  // 03 AA FF FF FF with the checksum 56.
  for (std::size_t i = 0; i <= padded; ++i) checksum = static_cast<std::uint8_t>(checksum ^ frame[i]);
  frame[padded + 1] = checksum;
  if (link_write(t, frame, padded + 2) != STM32_LINK_OK) return STM32_FAIL;
  if (stm32_wait_ack(t, write_ack_seconds) == STM32_OK) return STM32_OK;
  // The notice follows any failed wait, a refusal included, when the link stretches and the write
  // code is not the no-stretch one.
  if (has_flag(t, STM32_LINK_STRETCHING) && t->cmd[STM32_CMD_WRITE] != write_no_stretch) stm32_print_attention(t, "write");
  return STM32_FAIL;
}

int stm32_go(Stm32Target* t, std::uint32_t address) {
  if (t->cmd[STM32_CMD_GO] == STM32_CMD_NONE) {
    stm32_puts(t->link->console, STM32_CONSOLE_ERROR, msg_no_go);
    return STM32_NOT_OFFERED;
  }
  if (stm32_send_command(t, t->cmd[STM32_CMD_GO], 0) != STM32_OK) return STM32_FAIL;
  if (stm32_send_address(t, address) != STM32_OK) return STM32_FAIL;
  // This acknowledges the address; whether the started code runs is not checked.
  return stm32_wait_ack(t, 0) == STM32_OK ? STM32_OK : STM32_FAIL;
}
