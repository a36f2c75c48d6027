// The STM32 ROM bootloader model against AN3155's frames and replies, driven byte by byte through
// its device-model interface.
#include "sim/stm32_bootloader.hpp"

#include <ftdi.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ftdi_exchange.hpp"
#include "sim/sim.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using sim::Clock;

constexpr std::uint8_t ACK = 0x79;
constexpr std::uint8_t NACK = 0x1F;
// Comes before the final answer of writes and erases, and only when the model is configured with
// busy_bytes.
constexpr std::uint8_t BUSY = 0x76;

// The frame in which a Host talks unless a test changes its line member.
const sim::LineSettings line_8e1{.baudrate = 115200, .data_bits = 8, .parity = 'E', .stop_bits = 1};

// The host side of the UART: sends bytes one at a time and collects what the device answers.
class Host : public sim::UartOutput {
 public:
  // An empty params value leaves the model at its defaults, which the tests below rely on: 128 KiB
  // of flash in 1 KiB pages, EXTENDED ERASE (0x44) rather than ERASE (0x43), and no busy bytes.
  explicit Host(const nlohmann::json& params) : model(params) {}

  // Appends, so the answers to all bytes of one talk() call end up in one vector.
  void send(std::span<const std::uint8_t> bytes, Clock::time_point) override {
    answer.insert(answer.end(), bytes.begin(), bytes.end());
  }

  // Returns only what the device said during this call, since the previous answer is dropped
  // first. Time is simulated: now moves on by 100 microseconds per byte without sleeping. The line
  // settings are passed with each byte, so a test can change them between calls and the model sees
  // it at once.
  Bytes talk(const Bytes& bytes) {
    answer.clear();
    for (const auto b : bytes) {
      now += std::chrono::microseconds(100);
      model.uart_byte(b, line, now, *this);
    }
    return answer;
  }
  // The ASSERT leaves only this function on failure. The calling test runs on, so a failed
  // synchronisation shows up again in its later expectations.
  void sync() { ASSERT_EQ(talk({0x7F}), Bytes{ACK}); }

  sim::Stm32Bootloader model;
  sim::LineSettings line = line_8e1;
  Clock::time_point now = Clock::now();
  Bytes answer;
};

// A code followed by its bitwise complement: cmd(0x31) gives 31 CE. READ MEMORY sends its length
// in the same form, so read() uses this too. The cast is needed because ~ works on an int.
Bytes cmd(std::uint8_t code) { return {code, static_cast<std::uint8_t>(~code)}; }

// Most significant byte first, then the XOR of the four: 0x08000000 becomes 08 00 00 00 08. GET
// CHECKSUM takes its length in the same shape, so the CRC test uses this for a length as well.
Bytes address_frame(std::uint32_t a) {
  Bytes f{static_cast<std::uint8_t>(a >> 24), static_cast<std::uint8_t>(a >> 16), static_cast<std::uint8_t>(a >> 8),
          static_cast<std::uint8_t>(a)};
  f.push_back(f[0] ^ f[1] ^ f[2] ^ f[3]);
  return f;
}

// Count byte N - 1, the bytes, XOR of all of them.
Bytes counted_frame(const Bytes& data) {
  // Data must hold 1 to 256 bytes for the count to fit. For {1, 2, 3, 4} the frame is 03 01 02 03
  // 04 07. Empty data would wrap the count to 0xFF.
  Bytes f{static_cast<std::uint8_t>(data.size() - 1)};
  f.insert(f.end(), data.begin(), data.end());
  std::uint8_t x = 0;
  for (auto b : f) x ^= b;
  f.push_back(x);
  return f;
}

// Like counted_frame(), but with the count and the page numbers as two bytes each, high byte
// first. Pages {1, 2} give 00 01 00 01 00 02 02. The list must not be empty: the count would wrap
// to 0xFFFF and the frame would become FF FF 00, which is the mass erase.
Bytes extended_erase_frame(const std::vector<std::uint16_t>& pages) {
  const auto n = static_cast<std::uint16_t>(pages.size() - 1);
  Bytes f{static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  for (auto p : pages) {
    f.push_back(static_cast<std::uint8_t>(p >> 8));
    f.push_back(static_cast<std::uint8_t>(p));
  }
  std::uint8_t x = 0;
  for (auto b : f) x ^= b;
  f.push_back(x);
  return f;
}

// Joins frames into one exchange and expected answers into one reply. Bytes is a std::vector, so
// argument-dependent lookup does not find this operator. It has to stay visible from the scope of
// the tests, including the nested namespace.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// WRITE MEMORY of `data` at `address`: the three answers of a full exchange.
Bytes write(Host& host, std::uint32_t address, const Bytes& data) {
  // All three frames are sent whatever the device answers in between. A test that expects the
  // address to be refused therefore builds its own exchange that stops there, so that no data
  // bytes follow the NACK.
  return host.talk(cmd(0x31) + address_frame(address) + counted_frame(data));
}

// The length must be 1 to 256, as it travels as length - 1 in one byte; 0 would wrap and ask for
// 256 bytes. A successful answer is three ACKs followed by the data.
Bytes read(Host& host, std::uint32_t address, std::size_t length) {
  return host.talk(cmd(0x11) + address_frame(address) + cmd(static_cast<std::uint8_t>(length - 1)));
}

constexpr std::uint32_t flash = 0x08000000;

TEST(Stm32Bootloader, SynchronisesOnlyOnEightBitsEvenParityOneStopBit) {
  struct Case {
    const char* name;
    sim::LineSettings line;
    bool answers;
  };
  const Case cases[] = {
      {"8E1", line_8e1, true},
      {"8E1 at 9600", {.baudrate = 9600, .data_bits = 8, .parity = 'E', .stop_bits = 1}, true},
      {"8N1", {.baudrate = 115200, .data_bits = 8, .parity = 'N', .stop_bits = 1}, false},
      {"8O1", {.baudrate = 115200, .data_bits = 8, .parity = 'O', .stop_bits = 1}, false},
      {"7E1", {.baudrate = 115200, .data_bits = 7, .parity = 'E', .stop_bits = 1}, false},
      {"8E2", {.baudrate = 115200, .data_bits = 8, .parity = 'E', .stop_bits = 2}, false},
      {"rate above the bootloader's", {.baudrate = 921600, .data_bits = 8, .parity = 'E', .stop_bits = 1}, false},
  };
  for (const auto& c : cases) {
    // Each case needs a new device, because a synchronised model stays synchronised.
    Host host({});
    host.line = c.line;
    // A frame the bootloader cannot use is met with silence, not with NACK.
    EXPECT_EQ(host.talk({0x7F}), c.answers ? Bytes{ACK} : Bytes{}) << c.name;
    // Without synchronisation nothing else gets an answer either.
    const Bytes get = host.talk(cmd(0x00));
    if (c.answers) {
      EXPECT_EQ(get.front(), ACK) << c.name;
    } else {
      EXPECT_EQ(get, Bytes{}) << c.name;
    }
  }
}

TEST(Stm32Bootloader, GetReplyCarriesVersionAndTheConfiguredCommandSet) {
  Host host(nlohmann::json{{"bootloader_version", 0x22}, {"commands", {0x00, 0x01, 0x02, 0x11, 0x21, 0x32, 0x43, 0xA1}}});
  host.sync();
  // The count byte is the number of following bytes less one, without the closing ACK: one version
  // byte and eight commands make 9, so 8 is sent.
  EXPECT_EQ(host.talk(cmd(0x00)), (Bytes{ACK, 8, 0x22, 0x00, 0x01, 0x02, 0x11, 0x21, 0x32, 0x43, 0xA1, ACK}));
  // The version is followed by two bytes that are zero here, and there is no count byte.
  EXPECT_EQ(host.talk(cmd(0x01)), (Bytes{ACK, 0x22, 0x00, 0x00, ACK}));
}

TEST(Stm32Bootloader, GetIdAnswersTheProductIdOfTheChosenPart) {
  for (const int id : {0x410, 0x413, 0x9b0}) {
    Host host(nlohmann::json{{"product_id", id}});
    host.sync();
    // The 0x01 is again a count less one, for the two ID bytes, high byte first: 0x413 is sent as
    // 04 13.
    EXPECT_EQ(host.talk(cmd(0x02)),
              (Bytes{ACK, 0x01, static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), ACK}));
  }
  // The string form is accepted elsewhere, as "0x413" in the FTDI scenario below, so it is the
  // value that the constructor refuses.
  EXPECT_THROW(sim::Stm32Bootloader(nlohmann::json{{"product_id", "0x999"}}), std::invalid_argument);
}

TEST(Stm32Bootloader, CommandFramesThatAreNotValidGetNack) {
  struct Case {
    const char* name;
    Bytes frame;
  };
  // The last three frames have a correct complement, so their NACK comes from the code itself. FF
  // 00 is such a pair too and gets no special treatment.
  const Case cases[] = {
      {"complement wrong", {0x00, 0x00}},
      {"not offered (ERASE where EXTENDED ERASE is)", cmd(0x43)},
      {"unknown code with valid complement", cmd(0x55)},
      {"resynchronisation pattern", {0xFF, 0x00}},
  };
  for (const auto& c : cases) {
    Host host({});
    host.sync();
    EXPECT_EQ(host.talk(c.frame), Bytes{NACK}) << c.name;
    // A refused frame is consumed whole. If a byte of it were left over, it would pair with the
    // first byte of this command and the answer would be NACK.
    EXPECT_EQ(host.talk(cmd(0x01)).front(), ACK) << c.name << ": the next command is read afresh";
  }
}

TEST(Stm32Bootloader, SecondSyncByteIsTheStartOfACommandFrame) {
  Host host({});
  host.sync();
  // Once synchronised, 0x7F is taken as a command code, and the model waits silently for the
  // complement.
  EXPECT_EQ(host.talk({0x7F}), Bytes{});
  // The complement of 0x7F is 0x80, so a second 0x7F completes an invalid frame.
  EXPECT_EQ(host.talk({0x7F}), Bytes{NACK});
}

TEST(Stm32Bootloader, WrittenFlashReadsBackWithTheAcknowledgedFrames) {
  Host host({});
  host.sync();
  const Bytes data{1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(write(host, flash + 0x400, data), (Bytes{ACK, ACK, ACK}));
  EXPECT_EQ(read(host, flash + 0x400, 8), (Bytes{ACK, ACK, ACK} + data));
  // The bytes right after the written ones still have the erased value 0xFF.
  EXPECT_EQ(read(host, flash + 0x408, 2), (Bytes{ACK, ACK, ACK, 0xFF, 0xFF}));

  const auto report = host.model.report();
  // The end is exclusive: eight bytes from offset 0x400 end at 0x408.
  EXPECT_EQ(report["flash"]["written_range"], (nlohmann::json{{"start", flash + 0x400}, {"end", flash + 0x408}}));
  EXPECT_EQ(report["flash"]["image_hex"], "0102030405060708");
  // The list holds the pages that were touched, not every page, so its first entry is page 1
  // (offset 0x400 / 1024) and not page 0.
  EXPECT_EQ(report["flash"]["pages"][0]["page"], 1);
  EXPECT_EQ(report["flash"]["pages"][0]["writes"], 1);
}

TEST(Stm32Bootloader, AddressAndLengthFramesAreChecked) {
  // Medium-density F1: 128 KiB flash, 20 KiB SRAM of which the first 512 bytes are the bootloader's.
  struct Case {
    const char* name;
    Bytes exchange;
    Bytes answer;
  };
  Bytes bad_checksum = address_frame(flash);
  // Index 4 is the checksum, which turns from 08 to 09 while the address stays valid.
  bad_checksum[4] ^= 1;
  // Each exchange ends with the frame that decides the case. The place of the NACK shows which
  // frame was refused: {ACK, NACK} for the address, {ACK, ACK, NACK} for the length or data. Flash
  // ends at 0x08020000, so 0x0801FFFC is a good address with 4 bytes left, and the request for 8
  // fails only at the second stage. The bad data checksum is 00 where 00 ^ 55 = 55 is due.
  const Case cases[] = {
      {"READ with a bad address checksum", cmd(0x11) + bad_checksum, {ACK, NACK}},
      {"READ of unmapped memory", cmd(0x11) + address_frame(0x07FFFF00), {ACK, NACK}},
      {"READ past the end of flash", cmd(0x11) + address_frame(0x0801FFFC) + cmd(7), {ACK, ACK, NACK}},
      {"READ length without its complement", cmd(0x11) + address_frame(flash) + Bytes{3, 3}, {ACK, ACK, NACK}},
      {"READ of the option bytes", cmd(0x11) + address_frame(0x1FFFF800) + cmd(1), {ACK, ACK, ACK, 0xA5, 0x5A}},
      {"WRITE to an unaligned address", cmd(0x31) + address_frame(flash + 2), {ACK, NACK}},
      {"WRITE to system memory", cmd(0x31) + address_frame(0x1FFFF000), {ACK, NACK}},
      {"WRITE into the bootloader's SRAM", cmd(0x31) + address_frame(0x20000100), {ACK, NACK}},
      {"WRITE past the end of flash", cmd(0x31) + address_frame(0x0801FFFC) + counted_frame(Bytes(8, 0)), {ACK, ACK, NACK}},
      {"WRITE data with a bad checksum", cmd(0x31) + address_frame(flash) + Bytes{0, 0x55, 0x00}, {ACK, ACK, NACK}},
      {"GO into system memory", cmd(0x21) + address_frame(0x1FFFF000), {ACK, NACK}},
  };
  for (const auto& c : cases) {
    Host host({});
    host.sync();
    EXPECT_EQ(host.talk(c.exchange), c.answer) << c.name;
    // The range is null as long as no flash has been written, so a refused WRITE must not have
    // stored part of its data.
    EXPECT_EQ(host.model.report()["flash"]["written_range"], nullptr) << c.name;
  }
}

TEST(Stm32Bootloader, WriteOverProgrammedFlashIsRefusedUntilThePageIsErased) {
  Host host({});
  host.sync();
  ASSERT_EQ(write(host, flash, {0x11, 0x22, 0x33, 0x44}), (Bytes{ACK, ACK, ACK}));
  // Writing zeros would only clear bits, yet it is refused as well: the target has to be erased
  // first. The NACK comes after the data frame, since the address alone is valid.
  EXPECT_EQ(write(host, flash, {0x00, 0x00, 0x00, 0x00}), (Bytes{ACK, ACK, NACK}));
  EXPECT_EQ(read(host, flash, 4), (Bytes{ACK, ACK, ACK, 0x11, 0x22, 0x33, 0x44}));
  ASSERT_EQ(host.talk(cmd(0x44) + extended_erase_frame({0})), (Bytes{ACK, ACK}));
  EXPECT_EQ(write(host, flash, {0x00, 0x00, 0x00, 0x00}), (Bytes{ACK, ACK, ACK}));
  // RAM has no such rule.
  EXPECT_EQ(write(host, 0x20001000, {1, 2, 3, 4}), (Bytes{ACK, ACK, ACK}));
  EXPECT_EQ(write(host, 0x20001000, {5, 6, 7, 8}), (Bytes{ACK, ACK, ACK}));
}

TEST(Stm32Bootloader, ExtendedEraseErasesTheListedPagesOnly) {
  Host host({});
  host.sync();
  // Zeros in the first word of each page make an erased page, which reads 0xFF, easy to tell from
  // one left alone.
  for (std::uint32_t page = 0; page < 4; ++page) ASSERT_EQ(write(host, flash + page * 1024, {0, 0, 0, 0}).back(), ACK);
  EXPECT_EQ(host.talk(cmd(0x44) + extended_erase_frame({1, 2})), (Bytes{ACK, ACK}));
  // Looks at the memory directly, so the checks do not depend on the READ command.
  const auto& memory = host.model.memory();
  EXPECT_EQ(memory.read(flash, 1)[0], 0x00);
  EXPECT_EQ(memory.read(flash + 1024, 1)[0], 0xFF);
  EXPECT_EQ(memory.read(flash + 2048, 1)[0], 0xFF);
  EXPECT_EQ(memory.read(flash + 3072, 1)[0], 0x00);
  const auto pages = host.model.report()["flash"]["pages"];
  // Index and page number agree here because pages 0 to 3 were all written. The erase does not
  // reset the count of writes.
  EXPECT_EQ(pages[1], (nlohmann::json{{"page", 1}, {"address", flash + 1024}, {"erases", 1}, {"writes", 1}}));
  EXPECT_EQ(pages[0]["erases"], 0);
}

TEST(Stm32Bootloader, ExtendedEraseSpecialCodesAndErrors) {
  struct Case {
    const char* name;
    nlohmann::json params;
    Bytes frame;
    std::uint8_t answer;
    bool flash_erased;
  };
  Bytes bad_list = extended_erase_frame({0, 1});
  // Spoils only the checksum; the pages listed are valid.
  bad_list.back() ^= 0x80;
  // Codes such as FF FF stand where the page count would be and are followed by their XOR: FF ^ F5
  // = 0A and FF ^ FE = 01. Those checksums are right, so the NACK is for the code. Pages run from
  // 0 to 127, which makes 128 the first one beyond the flash.
  const Case cases[] = {
      {"mass erase", {}, {0xFF, 0xFF, 0x00}, ACK, true},
      {"mass erase with a wrong checksum", {}, {0xFF, 0xFF, 0xFF}, NACK, false},
      {"reserved code", {}, {0xFF, 0xF5, 0x0A}, NACK, false},
      {"bank erase on a single-bank part", {}, {0xFF, 0xFE, 0x01}, NACK, false},
      {"bank 1 erase on a dual-bank part", {{"product_id", 0x419}}, {0xFF, 0xFE, 0x01}, ACK, true},
      {"mass erase on a part without it", {{"product_id", 0x417}}, {0xFF, 0xFF, 0x00}, NACK, false},
      {"page list with a bad checksum", {}, bad_list, NACK, false},
      {"page beyond the flash", {}, extended_erase_frame({128}), NACK, false},
  };
  for (const auto& c : cases) {
    Host host(c.params);
    host.sync();
    ASSERT_EQ(write(host, flash, {0, 0, 0, 0}).back(), ACK) << c.name;
    EXPECT_EQ(host.talk(cmd(0x44) + c.frame), (Bytes{ACK, c.answer})) << c.name;
    // A refused erase must leave the zeros in place, so both the answer and its effect are
    // checked.
    EXPECT_EQ(host.model.memory().read(flash, 1)[0], c.flash_erased ? 0xFF : 0x00) << c.name;
  }
}

TEST(Stm32Bootloader, EraseWithSingleBytePageNumbers) {
  // Offers ERASE (0x43) in place of the default EXTENDED ERASE (0x44).
  Host host(nlohmann::json{{"commands", {0x00, 0x01, 0x02, 0x11, 0x21, 0x31, 0x43}}});
  host.sync();
  ASSERT_EQ(write(host, flash + 2048, {0, 0, 0, 0}).back(), ACK);
  // Page numbers are single bytes, so the general counted frame fits: pages 2 and 3 give 01 02 03
  // 00.
  EXPECT_EQ(host.talk(cmd(0x43) + counted_frame({2, 3})), (Bytes{ACK, ACK}));
  EXPECT_EQ(host.model.memory().read(flash + 2048, 1)[0], 0xFF);
  EXPECT_EQ(host.talk(cmd(0x43) + counted_frame({200})), (Bytes{ACK, NACK})) << "page 200 of 128";
  // A count of 0xFF means all pages here, followed by its complement instead of a list.
  EXPECT_EQ(host.talk(cmd(0x43) + Bytes{0xFF, 0x00}), (Bytes{ACK, ACK})) << "global erase";
  // The page erase above is not counted as a mass erase.
  EXPECT_EQ(host.model.report()["flash"]["mass_erases"], 1);
}

TEST(Stm32Bootloader, BusyBytesPrecedeTheAnswerOfLongOperations) {
  Host host(nlohmann::json{{"busy_bytes", 2}});
  host.sync();
  // The busy bytes come once, after the data frame, where the actual writing happens; the ACKs for
  // command and address are not delayed.
  EXPECT_EQ(write(host, flash, {1, 2, 3, 4}), (Bytes{ACK, ACK, BUSY, BUSY, ACK}));
  EXPECT_EQ(host.talk(cmd(0x44) + extended_erase_frame({0})), (Bytes{ACK, BUSY, BUSY, ACK}));
  EXPECT_EQ(host.talk(cmd(0x01)), (Bytes{ACK, 0x31, 0, 0, ACK})) << "short commands are answered at once";
}

TEST(Stm32Bootloader, GoLeavesTheBootloaderForTheApplication) {
  Host host({});
  host.sync();
  // A vector table: stack pointer, reset handler.
  ASSERT_EQ(write(host, flash, {0x00, 0x50, 0x00, 0x20, 0x41, 0x01, 0x00, 0x08}).back(), ACK);
  // The second ACK is sent before control passes to the application; from then on the device is
  // silent.
  EXPECT_EQ(host.talk(cmd(0x21) + address_frame(flash)), (Bytes{ACK, ACK}));
  EXPECT_EQ(host.talk(cmd(0x00)), Bytes{}) << "the application does not speak the protocol";
  EXPECT_EQ(host.talk({0x7F}), Bytes{});
  const auto report = host.model.report();
  EXPECT_EQ(report["state"], "application");
  // Both words are read from flash as little-endian: 00 50 00 20 is 0x20005000 and 41 01 00 08 is
  // 0x08000141. The entry keeps its odd lowest bit, which marks Thumb code.
  EXPECT_EQ(report["go"], (nlohmann::json::array({{{"address", flash}, {"stack_pointer", 0x20005000}, {"entry", 0x08000141}}})));
  // Two bytes from the GET frame and one 0x7F, all received after GO.
  EXPECT_EQ(report["bytes_to_application"], 3);
}

TEST(Stm32Bootloader, ResetThroughModemLinesRestartsByBoot0) {
  Host host({});
  host.sync();
  // DTR holds the chip in reset; RTS not asserted keeps BOOT0 high.
  host.model.modem_lines(true, false, host.now);
  EXPECT_EQ(host.talk({0x7F}), Bytes{});
  host.model.modem_lines(false, false, host.now);
  EXPECT_EQ(host.talk(cmd(0x01)), Bytes{}) << "a restarted bootloader waits for 0x7F";
  host.sync();
  EXPECT_EQ(host.talk(cmd(0x01)).front(), ACK);

  // With RTS asserted BOOT0 is low: the application starts instead.
  host.model.modem_lines(true, true, host.now);
  host.model.modem_lines(false, true, host.now);
  EXPECT_EQ(host.talk({0x7F}), Bytes{});
  const auto report = host.model.report();
  // Each assert and release pair makes one reset, while all four line changes are logged.
  ASSERT_EQ(report["resets"].size(), 2u);
  EXPECT_EQ(report["resets"][0]["boot0"], true);
  EXPECT_EQ(report["resets"][1]["boot0"], false);
  EXPECT_EQ(report["resets"][1]["cause"], "reset_line");
  EXPECT_EQ(report["modem_lines"].size(), 4u);
  EXPECT_EQ(report["state"], "application");
}

TEST(Stm32Bootloader, EntryWiringDecidesWhereTheChipRestarts) {
  struct Case {
    const char* name;
    nlohmann::json params;
    std::vector<std::pair<bool, bool>> lines;  // (DTR, RTS) asserted, in order
    const char* state;
  };
  // By default an asserted DTR holds reset and an asserted RTS pulls BOOT0 low. With the lines
  // swapped, RTS resets and the DTR still asserted at release keeps BOOT0 low, so the application
  // starts. Without a reset line, nothing restarts and the state stays as sync() left it.
  const Case cases[] = {
      {"DTR reset, RTS released keeps BOOT0 high", {}, {{true, false}, {false, false}}, "awaiting_sync"},
      {"DTR held in reset", {}, {{true, false}}, "held_in_reset"},
      {"BOOT0 through an inverter", {{"boot0_high_when_asserted", true}}, {{true, true}, {false, true}}, "awaiting_sync"},
      {"BOOT0 through an inverter, RTS released", {{"boot0_high_when_asserted", true}}, {{true, false}, {false, false}}, "application"},
      {"lines swapped", {{"reset_line", "rts"}, {"boot0_line", "dtr"}}, {{true, true}, {true, false}}, "application"},
      {"no reset line", {{"reset_line", "none"}}, {{true, true}, {false, false}}, "command"},
  };
  for (const auto& c : cases) {
    Host host(c.params);
    // Starts from the "command" state, so that a case without a restart can be told from one that
    // ends in "awaiting_sync".
    host.sync();
    for (const auto& [dtr, rts] : c.lines) host.model.modem_lines(dtr, rts, host.now);
    EXPECT_EQ(host.model.report()["state"], c.state) << c.name;
  }
}

TEST(Stm32Bootloader, ReadoutProtectionBlocksMemoryUntilUnprotectErasesFlash) {
  Host host(nlohmann::json{{"readout_protected", true}});
  host.sync();
  // Protection is checked at the command frame, before any address is sent.
  EXPECT_EQ(host.talk(cmd(0x11)), Bytes{NACK});
  EXPECT_EQ(host.talk(cmd(0x31)), Bytes{NACK});
  EXPECT_EQ(host.talk(cmd(0x02)).front(), ACK) << "GET ID still answers";
  // The second ACK reports the end of the erase and comes before the reset, so the host has to
  // synchronise again.
  EXPECT_EQ(host.talk(cmd(0x92)), (Bytes{ACK, ACK}));
  EXPECT_EQ(host.talk(cmd(0x11)), Bytes{}) << "the chip reset itself";
  host.sync();
  EXPECT_EQ(read(host, flash, 1), (Bytes{ACK, ACK, ACK, 0xFF}));
  // Setting the protection also resets the chip, hence another sync() before the next command.
  EXPECT_EQ(host.talk(cmd(0x82)), (Bytes{ACK, ACK}));
  host.sync();
  EXPECT_EQ(host.talk(cmd(0x11)), Bytes{NACK});
  const auto report = host.model.report();
  EXPECT_EQ(report["readout_protected"], true);
  // Only removing the protection erases the flash; setting it does not.
  EXPECT_EQ(report["flash"]["mass_erases"], 1);
  EXPECT_EQ(report["resets"][0]["cause"], "readout_unprotect");
}

TEST(Stm32Bootloader, WriteProtectedSectorsKeepTheirContent) {
  // Medium-density F1: protection sectors of four 1 KiB pages.
  Host host({});
  host.sync();
  // Sector 0 covers pages 0 to 3. Page 3 below is the last protected page and page 4 the first
  // free one, which tests the boundary from both sides.
  EXPECT_EQ(host.talk(cmd(0x63) + counted_frame({0})), (Bytes{ACK, ACK}));
  host.sync();
  EXPECT_EQ(write(host, flash + 3 * 1024, {1, 2, 3, 4}), (Bytes{ACK, ACK, ACK})) << "silently not written";
  EXPECT_EQ(host.model.memory().read(flash + 3 * 1024, 1)[0], 0xFF);
  EXPECT_EQ(write(host, flash + 4 * 1024, {1, 2, 3, 4}), (Bytes{ACK, ACK, ACK}));
  EXPECT_EQ(host.model.memory().read(flash + 4 * 1024, 1)[0], 0x01);
  // Unlike a write, an erase of a protected page is refused openly.
  EXPECT_EQ(host.talk(cmd(0x44) + extended_erase_frame({2})), (Bytes{ACK, NACK}));
  // Takes no sector list and lifts the protection of sector 0; the chip resets afterwards.
  EXPECT_EQ(host.talk(cmd(0x73)), (Bytes{ACK, ACK}));
  host.sync();
  EXPECT_EQ(write(host, flash + 3 * 1024, {1, 2, 3, 4}), (Bytes{ACK, ACK, ACK}));
  EXPECT_EQ(host.model.memory().read(flash + 3 * 1024, 1)[0], 0x01);
  // 128 pages / 4 = 32 sectors, numbered 0 to 31, so 32 is the first invalid one.
  EXPECT_EQ(host.talk(cmd(0x63) + counted_frame({32})), (Bytes{ACK, NACK})) << "32 sectors of 4 pages exist";
}

TEST(Stm32Bootloader, WritingOptionBytesResetsTheChip) {
  Host host({});
  host.sync();
  // The last ACK still goes out; the reset follows it.
  EXPECT_EQ(write(host, 0x1FFFF800, {0xA5, 0x5A, 0xFF, 0x00}), (Bytes{ACK, ACK, ACK}));
  EXPECT_EQ(host.model.report()["resets"][0]["cause"], "option_bytes");
  EXPECT_EQ(host.talk(cmd(0x01)), Bytes{});
}

// CRC-32/MPEG-2 (polynomial 0x04C11DB7, initial 0xFFFFFFFF, no reflection, no final XOR) computed a
// byte at a time; the STM32 CRC unit gives the same over each 32-bit word taken most significant
// byte first.
std::uint32_t crc32_mpeg2(const Bytes& data) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (auto b : data) {
    crc ^= std::uint32_t{b} << 24;
    // The bit about to leave at the top decides whether the polynomial is applied, which is why
    // each byte is put into the top eight bits first.
    for (int i = 0; i < 8; ++i) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

TEST(Stm32Bootloader, GetChecksumAnswersTheCrcOfTheMemoryWords) {
  const std::string check = "123456789";
  // Tests the helper against the standard check value first, so that a later mismatch points to
  // the model and not to the expectation.
  ASSERT_EQ(crc32_mpeg2(Bytes(check.begin(), check.end())), 0x0376E6E7u);

  Host host(nlohmann::json{{"commands", {0x00, 0x01, 0x02, 0x11, 0x21, 0x31, 0x44, 0xA1}}});
  host.sync();
  const Bytes words{0x78, 0x56, 0x34, 0x12, 0xEF, 0xBE, 0xAD, 0xDE};
  ASSERT_EQ(write(host, 0x20001000, words).back(), ACK);
  // The words lie in memory as little-endian, 78 56 34 12 for 0x12345678, while the CRC takes each
  // word from its most significant byte. The bytes are therefore reversed within each word.
  const std::uint32_t crc = crc32_mpeg2({0x12, 0x34, 0x56, 0x78, 0xDE, 0xAD, 0xBE, 0xEF});
  const Bytes value{static_cast<std::uint8_t>(crc >> 24), static_cast<std::uint8_t>(crc >> 16),
                    static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)};
  // The second address_frame() carries the length, 8 bytes. Three ACKs answer the three frames, a
  // fourth precedes the result, and the CRC follows high byte first with the XOR of its bytes.
  EXPECT_EQ(host.talk(cmd(0xA1) + address_frame(0x20001000) + address_frame(8)),
            (Bytes{ACK, ACK, ACK, ACK} + value + Bytes{static_cast<std::uint8_t>(value[0] ^ value[1] ^ value[2] ^ value[3])}));
  // The CRC works on whole 32-bit words, so a length of 6 is refused at the length frame.
  EXPECT_EQ(host.talk(cmd(0xA1) + address_frame(0x20001000) + address_frame(6)), (Bytes{ACK, ACK, NACK}));

  Host without({});
  without.sync();
  EXPECT_EQ(without.talk(cmd(0xA1)), Bytes{NACK}) << "a bootloader without the command";
}

TEST(Stm32Bootloader, BytesInAnotherFrameAfterSynchronisationAreGarbage) {
  Host host({});
  host.sync();
  host.line.parity = 'N';
  // The two garbled bytes still count as one frame and get one NACK.
  EXPECT_EQ(host.talk(cmd(0x01)), Bytes{NACK});
  host.line = line_8e1;
  // Slower than before, but not the rate at which 0x7F was received, so the bytes are garbage
  // again.
  host.line.baudrate = 57600;
  EXPECT_EQ(host.talk(cmd(0x01)), Bytes{NACK});
  host.line = line_8e1;
  // Back in the right frame, commands work without a new 0x7F: the garbage did not cost the
  // synchronisation.
  EXPECT_EQ(host.talk(cmd(0x01)).front(), ACK);
}

// Through the rig's libftdi calls, as a client meets the bootloader on interface A of an FT2232H.
namespace over_ftdi {

// Gives each test a newly loaded scenario and an open context already set to 8E1 at 115200. If an
// ASSERT in SetUp fails, the test body is skipped but TearDown still runs.
class Stm32OverFtdi : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before the open call, which looks for the chip described here. Timing is off and
    // the erase and write times are zero, so the tests do not wait; one busy byte is kept to see
    // it pass through the FTDI path.
    sim::load_scenario(nlohmann::json::parse(R"({
      "timing": false,
      "chips": [{"vid": "0x0403", "pid": "0x6010", "bus": 1, "ports": [4],
                 "interfaces": {"A": {"model": "stm32", "product_id": "0x413", "busy_bytes": 1,
                                      "erase_page_ms": 0, "write_ms": 0}}}]})"));
    ctx = ftdi_new();
    ASSERT_NE(ctx, nullptr);
    // libftdi wants the interface chosen before the device is opened.
    ASSERT_EQ(ftdi_set_interface(ctx, INTERFACE_A), 0);
    ASSERT_EQ(ftdi_usb_open_desc_index(ctx, 0x0403, 0x6010, nullptr, nullptr, 0), 0);
    ASSERT_EQ(ftdi_set_baudrate(ctx, 115200), 0);
    ASSERT_EQ(ftdi_set_line_property(ctx, BITS_8, STOP_BIT_1, EVEN), 0);
  }
  void TearDown() override {
    ftdi_usb_close(ctx);
    ftdi_free(ctx);
  }

  // expected is the number of answer bytes to collect. Tests that expect silence still ask for one
  // byte, so that a wrong answer would be caught, and pass a short limit to keep the wait small.
  Bytes exchange(const Bytes& out, std::size_t expected, std::chrono::milliseconds limit = std::chrono::milliseconds(500)) {
    return sim_test::ftdi_exchange(ctx, out, expected, limit);
  }

  // Takes a new report on each call, so it has to be called after the exchanges it should cover.
  nlohmann::json device_report() { return sim::report()["chips"][0]["interfaces"]["A"]["device"]; }

  ftdi_context* ctx = nullptr;
};

TEST_F(Stm32OverFtdi, AnswersOnlyInEightE1AndKeepsWhatWasWritten) {
  ASSERT_EQ(ftdi_set_line_property(ctx, BITS_8, STOP_BIT_1, NONE), 0);
  EXPECT_EQ(exchange({0x7F}, 1, std::chrono::milliseconds(50)), Bytes{});
  ASSERT_EQ(ftdi_set_line_property(ctx, BITS_8, STOP_BIT_1, EVEN), 0);
  EXPECT_EQ(exchange({0x7F}, 1), Bytes{ACK});
  EXPECT_EQ(exchange(cmd(0x02), 5), (Bytes{ACK, 0x01, 0x04, 0x13, ACK}));

  // F4: the first sectors are 16 KiB; erase sector 1, write into it, read back.
  EXPECT_EQ(exchange(cmd(0x44) + extended_erase_frame({1}), 3), (Bytes{ACK, BUSY, ACK}));
  const Bytes data{0xDE, 0xAD, 0xBE, 0xEF, 0x01};
  EXPECT_EQ(exchange(cmd(0x31) + address_frame(flash + 0x4000) + counted_frame(data), 4), (Bytes{ACK, ACK, BUSY, ACK}));
  // cmd(4) asks for five bytes; with the three ACKs that makes the expected 8.
  EXPECT_EQ(exchange(cmd(0x11) + address_frame(flash + 0x4000) + cmd(4), 8), (Bytes{ACK, ACK, ACK} + data));

  const auto report = device_report();
  EXPECT_EQ(report["flash"]["image_hex"], "deadbeef01");
  // Sector 1 starts at 0x4000, right after the first 16 KiB. It is the first entry because sector
  // 0 was never touched.
  EXPECT_EQ(report["flash"]["pages"][0], (nlohmann::json{{"page", 1}, {"address", flash + 0x4000}, {"erases", 1}, {"writes", 1}}));
}

TEST_F(Stm32OverFtdi, DtrPulseRestartsTheBootloader) {
  ASSERT_EQ(exchange({0x7F}, 1), Bytes{ACK});
  // Asserting DTR puts the chip in reset and releasing it restarts the chip. RTS is left alone, so
  // BOOT0 stays high and the bootloader comes up again, waiting for 0x7F.
  ASSERT_EQ(ftdi_setdtr(ctx, 1), 0);
  ASSERT_EQ(ftdi_setdtr(ctx, 0), 0);
  EXPECT_EQ(exchange(cmd(0x01), 1, std::chrono::milliseconds(50)), Bytes{});
  EXPECT_EQ(exchange({0x7F}, 1), Bytes{ACK});
  const auto report = device_report();
  ASSERT_EQ(report["resets"].size(), 1u);
  EXPECT_EQ(report["resets"][0]["boot0"], true);
}

}  // namespace over_ftdi

}  // namespace
