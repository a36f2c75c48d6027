// The bootloader protocol against a scripted link: frames, acknowledgement rules and the mended
// limits.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "flashers/stm32/bootloader/stm32_protocol.hpp"
#include "tests/flashers/stm32/bootloader/scripted_link.hpp"

using stm32_test::ACK;
using stm32_test::BUSY;
using stm32_test::NACK;
using stm32_test::ScriptedLink;
using stm32_test::ScriptedTarget;
using stm32_test::uart_flags;
using Bytes = std::vector<std::uint8_t>;

namespace {

// A clock that moves one second each time it is read, so that deadlines pass without waiting.
std::int64_t g_fake_seconds = 0;
// The value is returned before it moves on, so the first reading after a reset to 0 is 0. Time
// here counts clock readings, which makes the number of retries before a deadline exact.
std::int64_t ticking_clock() { return g_fake_seconds++; }

class ProtocolTest : public testing::Test {
 protected:
  // The clock is set without naming a target, so it outlives the test that installed it. Taking it
  // back after each test keeps ticking_clock from leaking into the next one.
  void TearDown() override { stm32_set_clock(nullptr); }

  // The capture lasts only while body runs, and captures cannot be nested. A failing ASSERT inside
  // body leaves just the lambda, so the test itself goes on after it.
  std::string capture_stderr(const std::function<void()>& body) {
    testing::internal::CaptureStderr();
    body();
    return testing::internal::GetCapturedStderr();
  }
};

TEST_F(ProtocolTest, FiveByteWritePadsToAWordAndChecksumsCountDataAndPadding) {
  ScriptedLink link(uart_flags);
  ScriptedTarget target(link, 0x410, {0x11, 0x21, 0x31, 0x44});
  // One ACK for each of the three frames: command, address and data.
  link.answer({ACK, ACK, ACK});
  const std::uint8_t data[5] = {1, 2, 3, 4, 5};
  ASSERT_EQ(stm32_write_memory(target.get(), 0x08000004, data, 5), STM32_OK);
  ASSERT_EQ(link.writes.size(), 3u);
  // A command goes out with its complement: 0x31 ^ 0xFF = 0xCE. The address frame that follows is
  // big-endian and ends in the XOR of its bytes, 0x08 ^ 0x04 = 0x0C.
  EXPECT_EQ(link.writes[0], (Bytes{0x31, 0xCE}));
  EXPECT_EQ(link.writes[1], (Bytes{0x08, 0x00, 0x00, 0x04, 0x0C}));
  // Five bytes padded to eight give the length byte 8 - 1 = 7. The XOR runs over that byte, the
  // data and the 0xFF padding: 7 ^ 1 ^ 2 ^ 3 ^ 4 ^ 5 = 6, and three times 0xFF turns it into 0xF9.
  const std::uint8_t checksum = 7 ^ 1 ^ 2 ^ 3 ^ 4 ^ 5 ^ 0xFF ^ 0xFF ^ 0xFF;
  EXPECT_EQ(link.writes[2], (Bytes{7, 1, 2, 3, 4, 5, 0xFF, 0xFF, 0xFF, checksum}));
}

TEST_F(ProtocolTest, UnalignedOrOversizedWriteSendsNothing) {
  ScriptedLink link(uart_flags);
  ScriptedTarget target(link, 0x410, {0x31});
  // 260 is 257 rounded up to whole words.
  const std::uint8_t data[260] = {};
  const std::string err = capture_stderr([&] {
    // Address 0x08000002 is only 2-byte aligned. The next call is aligned, but its 257 bytes are
    // one more than a single write takes.
    EXPECT_EQ(stm32_write_memory(target.get(), 0x08000002, data, 4), STM32_FAIL);
    EXPECT_EQ(stm32_write_memory(target.get(), 0x08000000, data, 257), STM32_FAIL);
  });
  EXPECT_TRUE(link.writes.empty());
  EXPECT_NE(err.find("Error: WRITE address must be 4 byte aligned\n"), std::string::npos);
}

TEST_F(ProtocolTest, BusyBytesAreSkippedAndNackFailsWithTheCommandCode) {
  ScriptedLink link(uart_flags);
  ScriptedTarget target(link, 0x410, {0x11});
  // The two BUSY bytes stand before the command's ACK. The other ACKs answer the address and the
  // length, and the last two bytes are the data read.
  link.answer({BUSY, BUSY, ACK, ACK, ACK, 0xAB, 0xCD});
  std::uint8_t buffer[2] = {};
  ASSERT_EQ(stm32_read_memory(target.get(), 0x08000000, buffer, 2), STM32_OK);
  EXPECT_EQ(buffer[0], 0xAB);
  EXPECT_EQ(link.writes.at(2), (Bytes{0x01, 0xFE}));  // length - 1 and its complement

  // The first read used up all seven scripted bytes, so the next reply starts with a fresh queue
  // and only the recorded frames need clearing.
  link.writes.clear();
  link.answer({NACK});
  const std::string err = capture_stderr([&] { EXPECT_EQ(stm32_read_memory(target.get(), 0x08000000, buffer, 2), STM32_FAIL); });
  EXPECT_EQ(err, "Got NACK from device on command 0x11\n");

  link.answer({0x42});
  // An unknown byte yields two lines, one for the byte itself and one for the command it was meant
  // to answer, while a NACK yields the command line alone.
  const std::string odd = capture_stderr([&] { EXPECT_EQ(stm32_read_memory(target.get(), 0x08000000, buffer, 2), STM32_FAIL); });
  EXPECT_EQ(odd, "Got byte 0x42 instead of ACK\nUnexpected reply from device on command 0x11\n");
}

TEST_F(ProtocolTest, MissingCommandsAnswerNotOffered) {
  ScriptedLink link(uart_flags);
  // With no codes given, ScriptedTarget fills only the GET, GET VERSION and GET ID slots. The
  // other slots hold STM32_CMD_NONE, which each call below must notice before it writes to the
  // link.
  ScriptedTarget target(link, 0x410, {});
  std::uint8_t buffer[4] = {};
  const std::string err = capture_stderr([&] {
    EXPECT_EQ(stm32_read_memory(target.get(), 0x08000000, buffer, 4), STM32_NOT_OFFERED);
    EXPECT_EQ(stm32_write_memory(target.get(), 0x08000000, buffer, 4), STM32_NOT_OFFERED);
    EXPECT_EQ(stm32_erase_pages(target.get(), 0, 1), STM32_NOT_OFFERED);
    EXPECT_EQ(stm32_go(target.get(), 0x08000000), STM32_NOT_OFFERED);
    EXPECT_EQ(stm32_readout_unprotect(target.get()), STM32_NOT_OFFERED);
  });
  EXPECT_TRUE(link.writes.empty());
  EXPECT_NE(err.find("Error: READ command not implemented in bootloader.\n"), std::string::npos);
  EXPECT_NE(err.find("Error: READOUT UNPROTECT command not implemented in bootloader.\n"), std::string::npos);
}

TEST_F(ProtocolTest, ExtendedEraseOfAThousandPagesGoesAs511And489WithTheirDeadlines) {
  ScriptedLink link(uart_flags);
  ScriptedTarget target(link, 0x414, {0x44});
  // Each of the two rounds needs an ACK for the command and one for the page list, so writes 0 and
  // 2 are commands and writes 1 and 3 are page lists.
  link.answer({ACK, ACK, ACK, ACK});
  stm32_set_clock(ticking_clock);
  ASSERT_EQ(stm32_erase_pages(target.get(), 0, 1000), STM32_OK);
  ASSERT_EQ(link.writes.size(), 4u);
  const Bytes& first = link.writes[1];
  // Two bytes of count - 1, two bytes for each page and one checksum byte: 2 + 1022 + 1 = 1025.
  ASSERT_EQ(first.size(), 2u + 2 * 511 + 1);
  EXPECT_EQ(first[0], 0x01);
  EXPECT_EQ(first[1], 0xFE);  // 510
  EXPECT_EQ(first[2 + 2 * 510 + 1], 0xFE);  // last page 510
  const Bytes& second = link.writes[3];
  ASSERT_EQ(second.size(), 2u + 2 * 489 + 1);
  EXPECT_EQ((second[0] << 8) | second[1], 488);
  // The second list has to go on at page 511, right after the last page of the first; starting
  // again at 0 or skipping one would leave a page unerased.
  EXPECT_EQ((second[2] << 8) | second[3], 511);
  std::uint8_t x = 0;
  // The loop stops before the last byte, because that byte is the checksum it is compared with.
  for (std::size_t i = 0; i + 1 < second.size(); ++i) x ^= second[i];
  EXPECT_EQ(second.back(), x);

  // The deadline: with nothing more to read, reads are repeated until 5 s per page have passed.
  for (const auto& [pages, seconds] : {std::pair{511u, 2555}, std::pair{489u, 2445}}) {
    const unsigned page_count = pages;  // a structured binding cannot be captured before clang 16
    link.writes.clear();
    link.timed_out_reads = 0;
    // Only the command is acknowledged. The ACK for the page list never comes, so each further
    // read times out and is counted.
    link.answer({ACK});
    // Starting from 0 again gives both page counts the same footing: 511 * 5 = 2555 and 489 * 5 =
    // 2445 timed-out reads.
    g_fake_seconds = 0;
    const std::string err = capture_stderr([&] { EXPECT_EQ(stm32_erase_pages(target.get(), 0, page_count), STM32_FAIL); });
    // start read once, then one clock read per retry until start + deadline is no longer later.
    EXPECT_EQ(static_cast<int>(link.timed_out_reads), seconds) << pages;
    EXPECT_NE(err.find("Failed to read ACK byte\n"), std::string::npos);
    EXPECT_NE(err.find("Extended erase failed. Check the maximum pages your device supports.\n"), std::string::npos);
  }
}

TEST_F(ProtocolTest, PlainEraseSendsSingleBytePageNumbersAndI2cSendsTheCountFirst) {
  ScriptedLink uart(uart_flags);
  ScriptedTarget target(uart, 0x410, {0x43});
  uart.answer({ACK, ACK});
  ASSERT_EQ(stm32_erase_pages(target.get(), 3, 2), STM32_OK);
  // The plain command 0x43 has one byte for count - 1 and one for each page, all covered by a
  // single checksum.
  EXPECT_EQ(uart.writes.at(1), (Bytes{0x01, 3, 4, 0x01 ^ 3 ^ 4}));

  ScriptedLink i2c(STM32_LINK_STRETCHING | STM32_LINK_ERASE_COUNT_FIRST);
  ScriptedTarget over_i2c(i2c, 0x410, {0x44});
  // One ACK more than over UART, since the count travels in a frame of its own that is
  // acknowledged before the page numbers are sent.
  i2c.answer({ACK, ACK, ACK});
  ASSERT_EQ(stm32_erase_pages(over_i2c.get(), 3, 2), STM32_OK);
  EXPECT_EQ(i2c.writes.at(1), (Bytes{0x00, 0x01, 0x01}));
  // This checksum covers the page numbers only, 3 ^ 4 = 7; the count already had its own in the
  // frame before.
  EXPECT_EQ(i2c.writes.at(2), (Bytes{0x00, 3, 0x00, 4, 3 ^ 4}));
}

TEST_F(ProtocolTest, MassEraseOnPartsWithoutItGoesPageByPage) {
  ScriptedLink link(uart_flags);
  ScriptedTarget target(link, 0x417, {0x44});  // STM32L05xxx/06xxx: 64 KiB in 128-byte pages
  // 64 KiB / 128 = 512 pages, one more than an extended erase frame carries here, so the erase
  // takes two rounds of two ACKs.
  link.answer({ACK, ACK, ACK, ACK});
  ASSERT_EQ(stm32_erase_pages(target.get(), 0, STM32_MASS_ERASE), STM32_OK);
  ASSERT_EQ(link.writes.size(), 4u);  // 512 pages: 511, then 1
  EXPECT_EQ(link.writes[1].size(), 2u + 2 * 511 + 1);
  // The list for the one page left over: count - 1 is 0, and page 511 is 0x01FF, sent high byte
  // first.
  EXPECT_EQ(link.writes[3], (Bytes{0x00, 0x00, 0x01, 0xFF, 0x01 ^ 0xFF}));
}

// Page numbers past the command's field are refused before anything is sent: cut to the field they
// would wrap round to page 0 and erase the vector table instead.
TEST_F(ProtocolTest, ErasePagesPastTheCommandsFieldAreRefusedWithoutSending) {
  struct Case {
    const char* name;
    std::uint16_t pid;
    // The code decides the width of a page number: 0x44 sends two bytes for each page, 0x43 one.
    std::uint8_t code;
    std::uint32_t first;
    std::uint32_t count;
    const char* message;
  };
  // The last page, first + count - 1, decides: 0xFFF0 + 0x11 - 1 = 0x10000 is one past 16 bits,
  // and 250 + 51 - 1 = 300 is past 255. For 0xFFFFFFFF, first + count wraps to 0 in 32 bits, so a
  // check on a 32-bit end page would let it through.
  for (const Case& c : {
           Case{"ExtendedFirstPagePast16Bits", 0x410, 0x44, 0x10000, 1,
                "Error: cannot erase 1 pages from page 65536, ERASE 0x44 numbers pages up to 0xffff only\n"},
           Case{"ExtendedLastPagePast16Bits", 0x410, 0x44, 0xFFF0, 0x11,
                "Error: cannot erase 17 pages from page 65520, ERASE 0x44 numbers pages up to 0xffff only\n"},
           Case{"PlainPages250To300", 0x430, 0x43, 250, 51,
                "Error: cannot erase 51 pages from page 250, ERASE 0x43 numbers pages up to 0xff only\n"},
           Case{"PlainFirstPageAllOnes", 0x430, 0x43, 0xFFFFFFFF, 1,
                "Error: cannot erase 1 pages from page 4294967295, ERASE 0x43 numbers pages up to 0xff only\n"},
           // STM32L05xxx/06xxx: no mass erase, 512 pages of 128 bytes, erased page by page.
           Case{"PlainWholeFlashOfAPartWithoutMassErase", 0x417, 0x43, 0, STM32_MASS_ERASE,
                "Error: cannot erase 512 pages from page 0, ERASE 0x43 numbers pages up to 0xff only\n"},
       }) {
    ScriptedLink link(uart_flags);
    ScriptedTarget target(link, c.pid, {c.code});
    const std::string err = capture_stderr([&] { EXPECT_EQ(stm32_erase_pages(target.get(), c.first, c.count), STM32_FAIL); });
    EXPECT_TRUE(link.writes.empty()) << c.name;
    EXPECT_EQ(err, c.message) << c.name;
  }
  ScriptedLink link(uart_flags);
  ScriptedTarget target(link, 0x410, {0x44});
  // Zero pages is a success without a frame. The command sends count - 1, which would wrap to its
  // largest value for a count of 0.
  EXPECT_EQ(stm32_erase_pages(target.get(), 5, 0), STM32_OK);
  EXPECT_TRUE(link.writes.empty());
}

TEST_F(ProtocolTest, PlainEraseOfAllTwoHundredFiftySixPagesGoesInOneFrame) {
  ScriptedLink link(uart_flags);
  ScriptedTarget target(link, 0x430, {0x43});  // XL-density: 512 pages of 2 KiB
  link.answer({ACK, ACK});
  // 256 is the largest count the one-byte field can express, as 256 - 1 = 0xFF, and the pages 0 to
  // 255 use up the one-byte page numbers as well.
  ASSERT_EQ(stm32_erase_pages(target.get(), 0, 256), STM32_OK);
  ASSERT_EQ(link.writes.size(), 2u);
  const Bytes& frame = link.writes[1];
  ASSERT_EQ(frame.size(), 1u + 256 + 1);
  EXPECT_EQ(frame[0], 0xFF);  // 256 pages
  // The counter is wider than a byte on purpose of the bound: an 8-bit one would wrap from 255 to
  // 0 and never reach 256.
  for (unsigned page = 0; page < 256; ++page) EXPECT_EQ(frame[1 + page], page);
  std::uint8_t x = 0;
  for (std::size_t i = 0; i + 1 < frame.size(); ++i) x ^= frame[i];
  EXPECT_EQ(frame.back(), x);
}

// A chip that keeps answering BUSY is given up on at the wait's deadline, or after 5 s when the
// wait has none, on links with and without repeated reads.
TEST_F(ProtocolTest, BusyWithoutEndIsGivenUpAtTheDeadline) {
  for (const unsigned flags : {uart_flags, STM32_LINK_STRETCHING | STM32_LINK_ERASE_COUNT_FIRST}) {
    ScriptedLink link(flags);
    ScriptedTarget target(link, 0x410, {0x11, 0x31});
    // Far more BUSY bytes than the wait may consume, so that the deadline ends it and not an empty
    // queue. More than 900 left over means fewer than 100 were read.
    link.answers.assign(1000, BUSY);
    stm32_set_clock(ticking_clock);
    g_fake_seconds = 0;
    std::uint8_t buffer[4] = {};
    const std::string err =
        capture_stderr([&] { EXPECT_EQ(stm32_read_memory(target.get(), 0x08000000, buffer, 4), STM32_FAIL); });
    EXPECT_EQ(err, "The device still answered BUSY after 5 s\nUnexpected reply from device on command 0x11\n") << flags;
    EXPECT_GT(link.answers.size(), 900u) << flags;

    link.answers.clear();
    // Command and address are acknowledged at once, so the endless BUSY now meets the wait for the
    // data frame, which has a deadline of 1 s in place of the 5 s used above.
    link.answer({ACK, ACK});
    link.answers.insert(link.answers.end(), 1000, BUSY);
    g_fake_seconds = 0;
    const std::string write_err =
        capture_stderr([&] { EXPECT_EQ(stm32_write_memory(target.get(), 0x08000000, buffer, 4), STM32_FAIL); });
    EXPECT_NE(write_err.find("The device still answered BUSY after 1 s\n"), std::string::npos) << write_err;
    EXPECT_GT(link.answers.size(), 900u) << flags;
  }
}

TEST_F(ProtocolTest, ResetWritesTheStubOfThePartAndJumpsToIt) {
  struct Case {
    std::uint16_t pid;
    std::size_t stub_length;
    // Only the start of the stub is compared. The first two stubs share their first eight bytes
    // and differ from the ninth on, so a shorter prefix could not tell them apart.
    Bytes stub_start;
  };
  for (const Case& c : {Case{0x410, 16, {0x01, 0x49, 0x02, 0x4A, 0x0A, 0x60, 0xFE, 0xE7, 0x0C, 0xED}},
                        Case{0x442, 16, {0x01, 0x49, 0x02, 0x4A, 0x0A, 0x60, 0xFE, 0xE7, 0x10, 0x20}},
                        Case{0x462, 56, {0x08, 0x48, 0x00, 0x68, 0x01, 0x30}}}) {
    ScriptedLink link(uart_flags);
    ScriptedTarget target(link, c.pid, {0x21, 0x31});
    // Three ACKs for writing the stub (command, address, data) and two for the jump (command,
    // address).
    link.answer({ACK, ACK, ACK, ACK, ACK});
    ASSERT_EQ(stm32_reset(target.get()), STM32_OK) << std::hex << c.pid;
    const std::uint32_t ram = target->dev->ram_start;
    const Bytes& address = link.writes.at(1);
    EXPECT_EQ((std::uint32_t{address[0]} << 24) | (address[1] << 16) | (address[2] << 8) | address[3], ram);
    const Bytes& frame = link.writes.at(2);
    // The data frame is the length byte, two 32-bit words ahead of the stub, the stub and the
    // checksum. A 16-byte stub gives 1 + 24 + 1 = 26 bytes and a length byte of 23.
    ASSERT_EQ(frame.size(), 8 + c.stub_length + 2);
    EXPECT_EQ(frame[0], 8 + c.stub_length - 1);
    EXPECT_EQ((Bytes{frame[1], frame[2], frame[3], frame[4]}), (Bytes{0x00, 0x20, 0x00, 0x20}));  // stack 0x20002000
    const std::uint32_t entry = frame[5] | (frame[6] << 8) | (frame[7] << 16) | (std::uint32_t{frame[8]} << 24);
    // The stub lies behind the two words, at ram + 8, and bit 0 is set because a Cortex-M entry
    // address must select Thumb state. The words are little-endian, unlike the address frame.
    EXPECT_EQ(entry, ram + 9);
    EXPECT_EQ(Bytes(frame.begin() + 9, frame.begin() + 9 + static_cast<long>(c.stub_start.size())), c.stub_start);
    EXPECT_EQ(link.writes.at(3), (Bytes{0x21, 0xDE}));
  }
}

TEST_F(ProtocolTest, ResetIsRefusedOnPartsWithoutRamForTheStub) {
  for (std::uint16_t pid : {0x445, 0x457}) {
    ScriptedLink link(uart_flags);
    ScriptedTarget target(link, pid, {0x21, 0x31});
    // The target offers both GO and WRITE, so the refusal comes from the part and not from a
    // missing command. It has to come before the first frame.
    const std::string err = capture_stderr([&] { EXPECT_EQ(stm32_reset(target.get()), STM32_FAIL); });
    EXPECT_TRUE(link.writes.empty()) << std::hex << pid;
    EXPECT_NE(err.find("has no RAM for the reset code"), std::string::npos);
  }
}

TEST_F(ProtocolTest, CrcIsComputedFromReadsWhenTheBootloaderHasNoChecksumCommand) {
  ScriptedLink link(uart_flags);
  ScriptedTarget target(link, 0x410, {0x11});
  // A read of four bytes: ACKs for command, address and length, then one zero word as data.
  link.answer({ACK, ACK, ACK, 0x00, 0x00, 0x00, 0x00});
  std::uint32_t crc = 0;
  const std::string err = capture_stderr([&] { ASSERT_EQ(stm32_crc_memory(target.get(), 0x08000000, 4, &crc), STM32_OK); });
  EXPECT_EQ(crc, 0xC704DD7Bu);  // the STM32 CRC unit's value for one zero word
  EXPECT_NE(err.find("\rCRC address 0x08000004 (100.00%) Done.\n"), std::string::npos);
  // An address off the word boundary is refused, as the CRC works on whole 32-bit words.
  EXPECT_EQ(stm32_crc_memory(target.get(), 0x08000002, 4, &crc), STM32_FAIL);
}

// Answers of a bootloader that connects over a byte-stream link with these GET codes and ID bytes.
void script_connect(ScriptedLink& link, std::uint8_t sync_answer, Bytes codes, Bytes id) {
  link.answer({sync_answer});
  // The GET VERSION reply: version 0x31 and two option bytes between two ACKs. uart_flags
  // announces those option bytes.
  link.answer({ACK, 0x31, 0x00, 0x00, ACK});
  link.answers.push_back(ACK);
  // The length byte is one less than the bytes that follow it. The version byte comes before the
  // codes, so codes.size() + 1 bytes follow and codes.size() is sent.
  link.answers.push_back(static_cast<std::uint8_t>(codes.size()));
  link.answers.push_back(0x31);
  link.answers.insert(link.answers.end(), codes.begin(), codes.end());
  link.answers.push_back(ACK);
  link.answers.push_back(ACK);
  // The ID length is sent as size - 1 too, so id must hold at least one byte; an empty one would
  // be announced as 0xFF.
  link.answers.push_back(static_cast<std::uint8_t>(id.size() - 1));
  link.answers.insert(link.answers.end(), id.begin(), id.end());
  link.answers.push_back(ACK);
}

TEST_F(ProtocolTest, ConnectReadsTheCommandTableKeepingTheHighestPairedCode) {
  ScriptedLink link(uart_flags);
  script_connect(link, ACK, {0x00, 0x01, 0x02, 0x11, 0x21, 0x31, 0x32, 0x44, 0x73, 0x82, 0x92, 0xB7}, {0x04, 0x10});
  Stm32Target* target = nullptr;
  const std::string err = capture_stderr([&] { target = stm32_connect(&link.link, true); });
  ASSERT_NE(target, nullptr) << err;
  // 0x31 and 0x32 both belong to the write slot, and the higher one stays. No CRC code is in the
  // list, so that slot remains STM32_CMD_NONE.
  EXPECT_EQ(target->cmd[STM32_CMD_WRITE], 0x32);
  EXPECT_EQ(target->cmd[STM32_CMD_ERASE], 0x44);
  EXPECT_EQ(target->cmd[STM32_CMD_CRC], STM32_CMD_NONE);
  EXPECT_EQ(target->pid, 0x410);
  EXPECT_EQ(err, "GET returns unknown commands (0xb7)\n");
  stm32_release(target);
}

TEST_F(ProtocolTest, ConnectOutcomesByAnswer) {
  struct Case {
    const char* name;
    std::uint8_t sync_answer;
    Bytes id;
    bool connects;
    const char* message;
  };
  // A NACK on the sync byte still shows a bootloader that is listening, so it only warns. Any
  // other byte, such as 0x55, ends the connection attempt.
  const Case cases[] = {
      {"NackOnSyncWarns", NACK, {0x04, 0x10}, true, "Warning: the interface was not closed properly.\n"},
      {"UnknownProduct", ACK, {0x09, 0x99}, false, "Unknown/unsupported device (Device ID: 0x999)\n"},
      {"ShortId", ACK, {0x04}, false, "Only 1 bytes sent in the PID, unknown/unsupported device\n"},
      {"ExtraIdBytes", ACK, {0x04, 0x10, 0xAA}, true, "This bootloader returns 3 extra bytes in PID: 10 aa\n"},
      {"GarbageOnSync", 0x55, {0x04, 0x10}, false, "Failed to init device.\n"},
  };
  for (const Case& c : cases) {
    ScriptedLink link(uart_flags);
    script_connect(link, c.sync_answer, {0x00, 0x01, 0x02, 0x11, 0x21, 0x31, 0x44}, c.id);
    Stm32Target* target = nullptr;
    const std::string err = capture_stderr([&] { target = stm32_connect(&link.link, true); });
    EXPECT_EQ(target != nullptr, c.connects) << c.name;
    EXPECT_NE(err.find(c.message), std::string::npos) << c.name << ": " << err;
    // This runs for refused connections as well, so stm32_release has to accept a null target.
    stm32_release(target);
  }
}

TEST_F(ProtocolTest, SilentChipTimesOutTwiceOnSync) {
  ScriptedLink link(uart_flags);
  Stm32Target* target = nullptr;
  const std::string err = capture_stderr([&] { target = stm32_connect(&link.link, true); });
  EXPECT_EQ(target, nullptr);
  EXPECT_EQ(err, "Failed to init device, timeout.\n");
  // The sync byte 0x7F is sent a second time after the first timeout, and nothing else may follow
  // it.
  EXPECT_EQ(link.writes, (std::vector<Bytes>{{0x7F}, {0x7F}}));
}

TEST_F(ProtocolTest, FrameLinkResynchronisesWhenTheGetReplyLengthDiffers) {
  // Pairs of bootloader version and GET reply length, closed by a pair of zeros.
  static const std::uint8_t lengths[] = {0x10, 11, 0x11, 17, 0x12, 18, 0, 0};
  ScriptedLink link(STM32_LINK_STRETCHING | STM32_LINK_ERASE_COUNT_FIRST, lengths);
  // GET VERSION: version 0x10 -> GET expected as 11 bytes; the chip answers 7 codes.
  link.answer({ACK, 0x10, ACK});
  const Bytes codes = {0x00, 0x01, 0x02, 0x11, 0x21, 0x31, 0x44};
  Bytes get = {ACK, static_cast<std::uint8_t>(codes.size()), 0x10};
  get.insert(get.end(), codes.begin(), codes.end());
  get.push_back(ACK);
  link.answers.insert(link.answers.end(), get.begin(), get.end());
  // A scripted read that asks for more bytes than are queued times out and takes none. The real
  // reply is shorter than the expected one, so filler has to complete it.
  link.answers.insert(link.answers.end(), 3, 0x00);  // fills the first read of 13 bytes
  link.on_write = [&](ScriptedLink& l, const Bytes& frame) {
    // The NACK goes to the front, so it is read before whatever the oversized read left in the
    // queue.
    if (frame == Bytes{0xFF, 0x00}) l.answers.push_front(NACK);  // resynchronised
    // GET VERSION and the first GET are writes 1 and 2, and the current frame is already counted.
    // More than three writes therefore picks out the GET repeated after the resynchronisation.
    if (frame == Bytes{0x00, 0xFF} && l.writes.size() > 3) {
      l.answers.clear();
      l.answers.insert(l.answers.end(), get.begin(), get.end());
      // The reply to GET ID is queued here as well, behind the second GET reply, because the
      // connection asks for it next.
      l.answer({ACK, 0x01, 0x04, 0x10, ACK});
    }
  };
  Stm32Target* target = nullptr;
  const std::string err = capture_stderr([&] { target = stm32_connect(&link.link, true); });
  ASSERT_NE(target, nullptr) << err;
  EXPECT_EQ(err, "Re sync (len = 7)\n");
  EXPECT_EQ(target->cmd[STM32_CMD_ERASE], 0x44);
  // This link has no option-byte flag and its version reply carries none, so the field stays 0.
  EXPECT_EQ(target->option1, 0);
  stm32_release(target);
}

}  // namespace
