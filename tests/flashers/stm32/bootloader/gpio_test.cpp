// GPIO entry and exit sequences against a temporary directory standing in for /sys/class/gpio.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "flashers/stm32/bootloader/stm32_gpio.hpp"
#include "tests/flashers/stm32/bootloader/scripted_link.hpp"
#include "tests/flashers/stm32/stm32_rig.hpp"

namespace fs = std::filesystem;
using stm32_rig::read_file;

namespace {

// Runs GPIO sequences on ordinary files and a scripted link, so that what would move pins and port
// signals can be read back. SetUp builds the tree and points the GPIO code at it; a test adds
// pins, passes a sequence to run, then compares the result, the console text and the files. Plain
// files don't react to writes as sysfs does, so a pin exists only once a test has made its
// directory.
class GpioSequence : public testing::Test {
 protected:
  void SetUp() override {
    m_root = fs::temp_directory_path() / fs::path("kvx_gpio_" + std::to_string(::getpid()) + "_" +
                                                  testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(m_root);
    std::ofstream(m_root / "export");
    std::ofstream(m_root / "unexport");
    stm32_gpio_set_root(m_root.c_str());
  }
  void TearDown() override {
    // The GPIO code is taken off this path before the directory goes, so it isn't left pointed at
    // a removed tree.
    stm32_gpio_set_root(nullptr);
    fs::remove_all(m_root);
  }

  // A pin the kernel has exported already, with this direction.
  void pin(int number, const std::string& direction) {
    const fs::path dir = m_root / ("gpio" + std::to_string(number));
    fs::create_directories(dir);
    std::ofstream(dir / "value") << "0\n";
    std::ofstream(dir / "direction") << direction << "\n";
  }
  std::string direction(int number) { return read_file(m_root / ("gpio" + std::to_string(number)) / "direction"); }

  struct Outcome {
    int result;
    std::string out;
    std::string err;
  };
  Outcome run(bool entry, const char* sequence) {
    stm32_rig::ConsoleCapture capture;
    const Stm32Console console = capture.console();
    m_link.link.console = &console;
    Outcome o;
    o.result = entry ? run_entry_sequence(&m_link.link, sequence) : run_exit_sequence(&m_link.link, sequence);
    // The console is local to this call while the link lives as long as the fixture, so the
    // pointer must not outlast the call.
    m_link.link.console = nullptr;
    o.err = capture.err;
    o.out = capture.out;
    return o;
  }

  fs::path m_root;
  stm32_test::ScriptedLink m_link{stm32_test::uart_flags};
};

TEST_F(GpioSequence, DrivesPinsInOrderAndRestoresInputs) {
  pin(3, "in");
  pin(2, "out");
  // A minus drives 0, & goes on without a delay, a comma waits 100000 us and the colon ends the
  // entry part. So 3 and 2 go low, 2 goes high after the wait, and rts, in the exit part, is left
  // alone.
  const Outcome o = run(true, "-3&-2,2:rts");
  EXPECT_EQ(o.result, 0) << o.err;
  EXPECT_EQ(o.out,
            "\nGPIO sequence start\n"
            " setting gpio 3 to 0... OK\n"
            " setting gpio 2 to 0... OK\n"
            " delay 100000 us\n"
            " setting gpio 2 to 1... OK\n"
            "GPIO sequence end\n\n");
  EXPECT_EQ(direction(3), "in");    // it was an input: put back
  EXPECT_EQ(direction(2), "high");  // it was an output: left driven
  EXPECT_EQ(read_file(m_root / "export"), "");
}

TEST_F(GpioSequence, PortSignalsGoThroughTheLink) {
  std::vector<std::pair<int, int>> signals;
  static std::vector<std::pair<int, int>>* sink = nullptr;
  // A static initialiser runs once, so the separate assignment points sink at this run's vector
  // when the test is repeated in one process.
  sink = &signals;
  m_link.link.set_signal = [](Stm32Link*, int signal, int level) {
    sink->emplace_back(signal, level);
    return int{STM32_LINK_OK};
  };
  const Outcome o = run(false, "-rts:-dtr&rts,brk");
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(signals, (std::vector<std::pair<int, int>>{{STM32_SIGNAL_DTR, 0}, {STM32_SIGNAL_RTS, 1}, {STM32_SIGNAL_BREAK, 1}}));
  EXPECT_NE(o.out.find(" setting port signal dtr to 0... OK\n"), std::string::npos);
}

TEST_F(GpioSequence, FailuresEndTheSequence) {
  struct Case {
    const char* name;
    bool entry;
    const char* sequence;
    const char* message;
  };
  // An empty message is found in any text, so those rows check the result alone. Pin 7 is the only
  // pin named in the table, which is why export and unexport each end up holding a single 7.
  for (const Case& c : {Case{"EntryStartingWithColon", true, ":rts", ""},
                        Case{"ExitWithoutColon", false, "rts", ""},
                        Case{"ExitEmpty", false, "rts:", ""},
                        Case{"BadCharacter", true, "rts;dtr", "Character ';' is not a valid signal or separator\n"},
                        Case{"DanglingMinus", true, "rts,-", "Invalid sequence rts,-\n"},
                        Case{"PinNeverAppears", true, "7", "GPIO 7 not available\n"}}) {
    const Outcome o = run(c.entry, c.sequence);
    EXPECT_EQ(o.result, 1) << c.name;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << c.name << ": " << o.err;
  }
  // The pin the sequence exported is unexported although the sequence failed.
  EXPECT_EQ(read_file(m_root / "export"), "7");
  EXPECT_EQ(read_file(m_root / "unexport"), "7");
}

TEST_F(GpioSequence, WithoutStringTheEntrySucceeds) {
  // Null and empty both count as nothing to do, unlike ":rts", whose empty entry part is an error.
  EXPECT_EQ(run(true, nullptr).result, 0);
  EXPECT_EQ(run(true, "").result, 0);
}

}  // namespace
