// The FPGA board's SPI NOR flash against the JEDEC serial flash commands, driven through synchronous
// bit-bang samples as the FTDI chip delivers them to the board.
#include "sim/spi_flash_board.hpp"

#include <ftdi.h>
#include <gtest/gtest.h>

#include <vector>

#include "ftdi_exchange.hpp"
#include "sim/sim.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using sim::Clock;
using namespace std::chrono_literals;

// Takes `a` by value and appends to that copy. Joins a command header to its data.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Opcode and 24-bit address, high byte first: 0x1F0 becomes 00 01 F0. The casts drop address bits
// above 24.
Bytes with_address(std::uint8_t opcode, std::uint32_t address) {
  return {opcode, static_cast<std::uint8_t>(address >> 16), static_cast<std::uint8_t>(address >> 8),
          static_cast<std::uint8_t>(address)};
}

// A host clocking SPI mode 0 through the bit-bang pins: D0 clock, D1 reset (low = held), D2 chip
// select, D3 inverted reset, D4 MISO, D6 MOSI.
class BitBangHost {
 public:
  // Member defaults are in place before the body runs, so the first sample already shows the flash
  // deselected and the FPGA held in reset.
  explicit BitBangHost(const nlohmann::json& params = nlohmann::json::object()) : board(params) { idle(); }

  // D1 and D3 are driven as opposites: 0x08 is D1 low and D3 high, held; 0x02 is the reverse,
  // released. A board set up for either line and polarity thus sees the same state.
  std::uint8_t control() const { return hold_reset ? 0x08 : 0x02; }
  // D2 high deselects the flash and ends the command in progress.
  void idle() { sample(static_cast<std::uint8_t>(control() | 0x04)); }

  // One SPI transaction of whole bytes; answers the bytes read on MISO.
  Bytes transfer(const Bytes& out) {
    std::vector<bool> bits;
    for (const auto byte : out) {
      // SPI sends the highest bit first.
      for (int i = 7; i >= 0; --i) bits.push_back(((byte >> i) & 1) != 0);
    }
    const auto in = transfer_bits(bits);
    Bytes bytes(out.size(), 0);
    for (std::size_t i = 0; i < in.size(); ++i) {
      // Bit i of the stream lands in byte i / 8, highest bit first: bit 9 sets 0x40 in byte 1.
      if (in[i]) bytes[i / 8] = static_cast<std::uint8_t>(bytes[i / 8] | (0x80 >> (i % 8)));
    }
    return bytes;
  }

  // Takes a bit count that need not be a multiple of 8, which lets a test break off a command
  // inside a byte.
  std::vector<bool> transfer_bits(const std::vector<bool>& bits) {
    const std::uint8_t base = control();
    sample(base);  // chip select low
    std::vector<bool> in;
    for (const bool bit : bits) {
      const std::uint8_t data = bit ? 0x40 : 0x00;
      // In mode 0 the flash takes MOSI on the rising clock edge, so the data bit is put out one
      // sample earlier with the clock low. Each bit takes three samples.
      sample(static_cast<std::uint8_t>(base | data));
      sample(static_cast<std::uint8_t>(base | data | 0x01));
      // The next sample reads the pins as they were after the rising edge.
      in.push_back((sample(static_cast<std::uint8_t>(base | data | 0x01)) & 0x10) != 0);
    }
    // Lowers the clock while still selected, so that the deselect that follows comes with no clock
    // edge.
    sample(base);
    idle();
    return in;
  }

  // The status register comes in the second byte, while the first is the opcode going out. The
  // query takes 51 samples, so it also moves the clock on by 51 us.
  std::uint8_t status() { return transfer({0x05, 0x00})[1]; }
  // Moves simulated time without sleeping.
  void wait(Clock::duration d) { now += d; }
  // Write enable has to be a transaction of its own before the program. The call returns with the
  // program still running, so callers wait before they read the data back.
  void program(std::uint32_t address, const Bytes& data) {
    transfer({0x06});
    transfer(with_address(0x02, address) + data);
  }

  // Every sample advances the clock by 1 us, so the board sees time rise even without wait(). The
  // result shows the pins before this sample took effect.
  std::uint8_t sample(std::uint8_t pins) {
    now += 1us;
    return board.bitbang_sample(pins, direction, now);
  }

  sim::SpiFlashBoard board;
  // D0 to D3 and D6 are outputs; D4, the flash's answer, is an input.
  std::uint8_t direction = 0x4F;
  bool hold_reset = true;
  // Starts at the real time and from then on moves just through sample() and wait(), so the timing
  // checks do not depend on the machine's speed.
  Clock::time_point now = Clock::now();
};

// Fast timings so that tests can step past a program or erase.
const nlohmann::json fast{{"page_program_us", 100}, {"sector_erase_ms", 10}, {"chip_erase_ms", 20}};

// The first 4 bytes back belong to opcode and address and are cut off. A flash that ignores the
// read answers 0xFF, the same as erased cells.
Bytes read_back(BitBangHost& host, std::uint32_t address, std::size_t length) {
  const Bytes answer = host.transfer(with_address(0x03, address) + Bytes(length, 0));
  return Bytes(answer.begin() + 4, answer.end());
}

TEST(SpiFlashBoard, JedecIdAnswersTheConfiguredBytes) {
  struct Case {
    nlohmann::json params;
    Bytes id;
  };
  // The default ID, then one given as a hex string and one as a list of numbers.
  const Case cases[] = {
      {nlohmann::json::object(), {0xEF, 0x40, 0x15}},
      {{{"jedec_id", "C22016"}}, {0xC2, 0x20, 0x16}},
      {{{"jedec_id", {1, 2, 0x13}}}, {0x01, 0x02, 0x13}},
  };
  for (const auto& c : cases) {
    BitBangHost host(c.params);
    // The leading 0xFF is the idle line while the opcode goes out.
    EXPECT_EQ(host.transfer({0x9F, 0, 0, 0}), (Bytes{0xFF} + c.id)) << c.params;
  }
  // The last ID byte sets the capacity: 0x16 is 22, and 2^22 bytes are 4 MiB.
  EXPECT_EQ(BitBangHost(nlohmann::json{{"jedec_id", "C22016"}}).board.flash().memory().size(), 4u * 1024 * 1024);
}

TEST(SpiFlashBoard, ProgramWithoutWriteEnableDoesNothing) {
  BitBangHost host(fast);
  host.transfer(with_address(0x02, 0x100) + Bytes{0x12, 0x34});
  EXPECT_EQ(read_back(host, 0x100, 2), (Bytes{0xFF, 0xFF}));

  host.transfer({0x06});
  EXPECT_EQ(host.status() & 0x02, 0x02) << "write enable latch set";
  host.transfer({0x04});
  EXPECT_EQ(host.status() & 0x02, 0x00) << "write disable clears it";
  // Second refused program: the latch was set and then cleared again.
  host.transfer(with_address(0x02, 0x100) + Bytes{0x12, 0x34});
  EXPECT_EQ(read_back(host, 0x100, 2), (Bytes{0xFF, 0xFF}));

  host.program(0x100, {0x12, 0x34});
  // 1 ms is well past the 100 us a page program takes with the fast timings.
  host.wait(1ms);
  EXPECT_EQ(host.status(), 0x00) << "the latch is cleared once the program is done";
  EXPECT_EQ(read_back(host, 0x100, 2), (Bytes{0x12, 0x34}));
  // Third refused program: the finished one used up the latch, so each program needs its own write
  // enable.
  host.transfer(with_address(0x02, 0x102) + Bytes{0x56});
  EXPECT_EQ(read_back(host, 0x102, 1), (Bytes{0xFF}));
  EXPECT_EQ(host.board.report()["refused"]["without_write_enable"], 3);
}

TEST(SpiFlashBoard, PageProgramWrapsInsideItsPageAndOnlyClearsBits) {
  BitBangHost host(fast);
  Bytes data(20);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(0xA0 + i);
  // Pages are 256 bytes. From 0x1F0, 16 bytes fill the page up to 0x1FF and the last 4 go to 0x100
  // to 0x103, not to 0x200.
  host.program(0x1F0, data);
  host.wait(1ms);
  EXPECT_EQ(read_back(host, 0x1F0, 16), Bytes(data.begin(), data.begin() + 16));
  EXPECT_EQ(read_back(host, 0x100, 4), Bytes(data.begin() + 16, data.end())) << "wrapped to the page start";
  EXPECT_EQ(read_back(host, 0x200, 1), Bytes{0xFF}) << "the next page is untouched";

  // Programming can turn ones into zeros but not back: 0xA0 and 0x0F share no set bit, so the cell
  // ends as 0x00, not 0x0F.
  host.program(0x1F0, {0x0F});
  host.wait(1ms);
  EXPECT_EQ(read_back(host, 0x1F0, 1), Bytes{static_cast<std::uint8_t>(0xA0 & 0x0F)});

  const auto report = host.board.report();
  EXPECT_EQ(report["page_programs"], 2);
  // The end is exclusive: the last programmed byte is 0x1FF. The start is 0x100 because of the
  // wrapped bytes.
  EXPECT_EQ(report["programmed_range"], (nlohmann::json{{"start", 0x100}, {"end", 0x200}}));
  EXPECT_EQ(report["blank_outside_programmed_range"], true);
}

TEST(SpiFlashBoard, WeakCellFlipsItsBitsOnceProgrammed) {
  nlohmann::json params = fast;
  params["weak_cells"] = {{{"address", 0x101}, {"xor", 0x81}}};
  BitBangHost host(params);
  EXPECT_EQ(read_back(host, 0x101, 1), Bytes{0xFF}) << "erased cells read erased";
  host.program(0x100, {0x10, 0x22, 0x30});
  host.wait(1ms);
  // 0x22 xor 0x81 is 0xA3 at the weak address, and both neighbours read as programmed.
  EXPECT_EQ(read_back(host, 0x100, 3), (Bytes{0x10, 0xA3, 0x30}));
}

TEST(SpiFlashBoard, SectorEraseKeepsTheFlashBusyAndErasesItsSixtyFourKiB) {
  BitBangHost host(fast);
  // Three marks around the sector at 0x10000: the byte just below it, its first byte and its last.
  host.program(0x0FFFF, {0x00});
  host.wait(1ms);
  host.program(0x10000, {0x00});
  host.wait(1ms);
  host.program(0x1FFFF, {0x00});
  host.wait(1ms);

  host.transfer({0x06});
  // Any address inside a sector selects the whole sector, so 0x10005 erases from 0x10000 on.
  host.transfer(with_address(0xD8, 0x10005));
  EXPECT_EQ(host.status(), 0x03) << "busy, latch still set";
  // This cell holds 0x00, so 0xFF shows that the read got no answer.
  EXPECT_EQ(read_back(host, 0x0FFFF, 1), Bytes{0xFF}) << "reads are ignored while busy";
  host.transfer({0x06});
  // Aims at the sector below, where the mark at 0x0FFFF would vanish if this erase were carried
  // out or queued.
  host.transfer(with_address(0xD8, 0x00000));
  host.wait(10ms);
  EXPECT_EQ(host.status(), 0x00);
  EXPECT_EQ(read_back(host, 0x0FFFF, 1), Bytes{0x00}) << "the erase sent while busy was ignored";
  EXPECT_EQ(read_back(host, 0x10000, 1), Bytes{0xFF});
  EXPECT_EQ(read_back(host, 0x1FFFF, 1), Bytes{0xFF});
  const auto report = host.board.report();
  EXPECT_EQ(report["sector_erases"], (nlohmann::json{{"0x010000", 1}}));
  // The read, the write enable and the second erase were refused; the status query was answered in
  // the meantime.
  EXPECT_GE(report["refused"]["while_busy"].get<int>(), 3);
}

TEST(SpiFlashBoard, ChipEraseByEitherOpcode) {
  // A new host for each opcode, so the second pass does not find a flash that is already blank.
  for (const std::uint8_t opcode : {0xC7, 0x60}) {
    BitBangHost host(fast);
    host.program(0x1234, {0x00});
    host.wait(1ms);
    host.transfer({opcode});
    // The erase without the latch left the 0x00 in place.
    EXPECT_EQ(read_back(host, 0x1234, 1), Bytes{0x00}) << "without write enable";
    host.transfer({0x06});
    host.transfer({opcode});
    EXPECT_EQ(host.status() & 0x01, 0x01);
    host.wait(20ms);
    EXPECT_EQ(read_back(host, 0x1234, 1), Bytes{0xFF});
    EXPECT_EQ(host.board.report()["chip_erases"], 1);
  }
}

TEST(SpiFlashBoard, FastReadSkipsOneDummyByte) {
  BitBangHost host(fast);
  host.program(0x40, {1, 2, 3});
  host.wait(1ms);
  const Bytes answer = host.transfer(with_address(0x0B, 0x40) + Bytes{0, 0, 0, 0});
  // Skips 4 header bytes and the dummy byte, one more than read_back does for the plain read.
  EXPECT_EQ(Bytes(answer.begin() + 5, answer.end()), (Bytes{1, 2, 3}));
}

TEST(SpiFlashBoard, DeepPowerDownIgnoresEverythingButRelease) {
  BitBangHost host(fast);
  host.transfer({0xB9});
  // First of the three refused commands counted below; write enable and program are the other two.
  EXPECT_EQ(host.transfer({0x9F, 0, 0, 0}), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
  host.transfer({0x06});
  host.transfer(with_address(0x02, 0) + Bytes{0x00});
  // The release command wakes the flash and, after three dummy bytes, gives its signature in the
  // fifth byte.
  EXPECT_EQ(host.transfer({0xAB, 0, 0, 0, 0}), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x14})) << "signature";
  EXPECT_EQ(host.transfer({0x9F, 0, 0, 0}), (Bytes{0xFF, 0xEF, 0x40, 0x15}));
  EXPECT_EQ(read_back(host, 0, 1), Bytes{0xFF}) << "the program sent while powered down was ignored";
  EXPECT_EQ(host.board.report()["refused"]["while_powered_down"], 3);
}

TEST(SpiFlashBoard, CommandEndingOffAByteBoundaryIsDropped) {
  BitBangHost host(fast);
  host.transfer({0x06});
  std::vector<bool> bits;
  for (const auto byte : with_address(0x02, 0x10) + Bytes{0x00}) {
    for (int i = 7; i >= 0; --i) bits.push_back(((byte >> i) & 1) != 0);
  }
  // One bit too many: 41 clocks instead of 40. The flash acts on a program when it is deselected,
  // and there it finds an incomplete byte and drops the whole command.
  bits.push_back(false);
  host.transfer_bits(bits);
  host.wait(1ms);
  EXPECT_EQ(read_back(host, 0x10, 1), Bytes{0xFF});
  EXPECT_EQ(host.board.report()["refused"]["not_byte_aligned"], 1);
}

TEST(SpiFlashBoard, UndrivenMosiFloatsHigh) {
  BitBangHost host(fast);
  host.direction = 0x0F;  // D6 left as an input
  // With D6 not driven, the flash sees ones for every bit and receives 0xFF instead of the ID
  // command, so it does not answer.
  EXPECT_EQ(host.transfer({0x9F, 0, 0, 0}), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(SpiFlashBoard, ResetLineIsRecordedAroundFlashChanges) {
  // The first two flags say what the host does with the reset line, the last two what the report
  // must then say.
  struct Case {
    const char* name;
    nlohmann::json params;
    bool hold_during_program;
    bool release_after;
    bool changed_while_not_in_reset;
    bool released_after;
  };
  // Reset on D3, active when high. The host drives D3 opposite to D1, so the same steps hold this
  // board too.
  const nlohmann::json inverted{{"reset_pin", 3}, {"reset_active_low", false}, {"page_program_us", 100}};
  const Case cases[] = {
      {"held, then released", fast, true, true, false, true},
      {"held and never released", fast, true, false, false, false},
      {"never held: the FPGA never restarted", fast, false, false, true, false},
      {"inverted line on D3, held", inverted, true, true, false, true},
  };
  for (const auto& c : cases) {
    BitBangHost host(c.params);
    host.hold_reset = c.hold_during_program;
    // Puts the chosen reset level on the pins before the program starts.
    host.idle();
    host.program(0x0, {0x00});
    host.wait(1ms);
    if (c.release_after) {
      host.hold_reset = false;
      host.idle();
    }
    const auto report = host.board.report();
    EXPECT_EQ(report["changed_while_not_in_reset"], c.changed_while_not_in_reset) << c.name;
    // False for the board that was not held at all: its line was already released, so no release
    // follows the change.
    EXPECT_EQ(report["reset_released_after"], c.released_after) << c.name;
    EXPECT_EQ(report["flash_changes"], 1) << c.name;
  }

  // No wait here: the line is released about 1 us after the program command, while the program
  // needs 100 us. Holding reset at the start is not enough, it has to last until the change is
  // done.
  BitBangHost host(fast);
  host.program(0x0, {0x00});
  host.hold_reset = false;
  host.idle();
  EXPECT_EQ(host.board.report()["changed_while_not_in_reset"], true) << "released while the program ran";
  const auto history = host.board.report()["reset_history"];
  // Just changes of the line are recorded, not every sample: held from the first sample, then
  // released.
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0]["asserted"], true);
  EXPECT_EQ(history[1]["asserted"], false);
  EXPECT_GT(history[1]["at_ms"].get<double>(), history[0]["at_ms"].get<double>());
}

// Through the rig's libftdi calls: the board on interface B of an FT2232H.
class SpiFlashOverFtdi : public ::testing::Test {
 protected:
  // Called by the test instead of SetUp. After a failed ASSERT `ctx` may be set but not open,
  // which TearDown copes with.
  void open() {
    nlohmann::json scenario = nlohmann::json::parse(R"({
      "timing": false,
      "chips": [{"vid": "0x0403", "pid": "0x6010", "bus": 2, "ports": [1],
                 "interfaces": {"B": {"model": "spi-flash", "jedec_id": "C84016"}}}]})");
    sim::load_scenario(scenario);
    ctx = ftdi_new();
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(ftdi_set_interface(ctx, INTERFACE_B), 0);
    ASSERT_EQ(ftdi_usb_open_desc_index(ctx, 0x0403, 0x6010, nullptr, nullptr, 0), 0);
  }
  void TearDown() override {
    // Null if open() was not called or got no context.
    if (!ctx) return;
    ftdi_usb_close(ctx);
    ftdi_free(ctx);
  }

  Bytes exchange(const Bytes& out, std::size_t expected) { return sim_test::ftdi_exchange(ctx, out, expected); }

  ftdi_context* ctx = nullptr;
};

TEST_F(SpiFlashOverFtdi, SynchronousBitBangReadsTheJedecIdFromTheReadBackSamples) {
  open();
  ASSERT_EQ(ftdi_set_bitmode(ctx, 0x4F, BITMODE_SYNCBB), 0);
  ASSERT_EQ(ftdi_set_baudrate(ctx, 750000), 0);
  // Chip select low with the FPGA held in reset (D1 low, D3 high), 0x9F and three bytes, MSB first,
  // two samples per bit, then one sample to read the last edge and one to deselect.
  const std::uint8_t base = 0x08;
  // 67 samples in all: this one, 64 for 32 bits and two at the end.
  Bytes samples{base};
  for (const std::uint8_t byte : {0x9F, 0x00, 0x00, 0x00}) {
    for (int i = 7; i >= 0; --i) {
      const std::uint8_t data = ((byte >> i) & 1) ? 0x40 : 0x00;
      samples.push_back(static_cast<std::uint8_t>(base | data));
      samples.push_back(static_cast<std::uint8_t>(base | data | 0x01));
    }
  }
  samples.push_back(base);
  samples.push_back(static_cast<std::uint8_t>(base | 0x04));
  const Bytes read = exchange(samples, samples.size());
  ASSERT_EQ(read.size(), samples.size());
  // Each read-back sample shows the pins before its own write: the levels after each rising edge
  // come with the sample after it.
  Bytes id(3, 0);
  for (std::size_t bit = 0; bit < 24; ++bit) {
    // Sample 0 selects the flash and bit k has its rising edge at 2 + 2k. The ID starts after the
    // 8 opcode bits, so its first bit rises at 18 and is read from 19.
    const std::size_t rising = 1 + 2 * (8 + bit) + 1;
    // The clock must read high there, which confirms that the read-back lags by exactly one
    // sample.
    ASSERT_EQ(read[rising + 1] & 0x01, 0x01);
    if (read[rising + 1] & 0x10) id[bit / 8] = static_cast<std::uint8_t>(id[bit / 8] | (0x80 >> (bit % 8)));
  }
  EXPECT_EQ(id, (Bytes{0xC8, 0x40, 0x16}));
  const auto report = sim::report()["chips"][0]["interfaces"]["B"]["device"];
  EXPECT_EQ(report["reset_asserted"], true);
  // Reset was held from the first sample to the last, so the history has its starting entry and no
  // release.
  EXPECT_EQ(report["reset_history"].size(), 1u);
}

}  // namespace
