/*
 * Runs the flashing command inside the test process with flashers supplied through a factory, so
 * that a signal, a flasher's error and a thrown value of unknown kind can be produced at will.
 * flash_cli::run() takes a request and a printer and gives back a status with an error text, while
 * run_program() starts from the argument list and an output stream. What they print goes to a
 * temporary file, which is rewound and read back for comparison.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "flashers/cli/flash_cli.hpp"

namespace {

using namespace std::chrono_literals;
using State = IFlasher::State;

// Reports every 10 ms for at most five seconds, stopping when asked.
class PollingFlasher : public IFlasher {
 public:
  bool flash(const std::string&, const CancelToken& cancel) override {
    for (int step = 0; step < 500; ++step) {
      m_progress_callback(State::Downloading, step, step, 500, true);
      std::this_thread::sleep_for(10ms);
      // Asked after each step, so a request is noticed within about 10 ms. One made before flash()
      // began ends it after a single report.
      if (cancel.requested()) return false;
    }
    return true;
  }
};

// A signal that arrives while the flasher is still being built must stop the run.
TEST(FlashCliRun, SignalBeforeTheFlashStartsCancelsTheRun) {
  std::FILE* sink = std::tmpfile();
  ASSERT_NE(sink, nullptr);
  FlashProgressPrinter console(sink, false);
  const auto factory = [](nlohmann::json, nlohmann::json) -> std::unique_ptr<IFlasher> {
    // raise() returns only after the handler has run, so the request exists before there is a
    // flasher. The handler must be in place before the factory is called: by default SIGTERM would
    // end the test process.
    std::raise(SIGTERM);
    return std::make_unique<PollingFlasher>();
  };
  EXPECT_EQ(flash_cli::run({}, console, factory).status, flash_cli::cancelled) << "the flasher ran to its end";
  std::fclose(sink);
}

TEST(FlashCliRun, ErrorOfTheFlasherFailsTheRunWithItsText) {
  std::FILE* sink = std::tmpfile();
  ASSERT_NE(sink, nullptr);
  FlashProgressPrinter console(sink, false);
  struct Failing : IFlasher {
    bool flash(const std::string& path, const CancelToken&) override {
      // The path in the text shows that the file of the request reached flash().
      throw IFlasher::Error("Verify failed at " + path);
    }
  };
  const auto factory = [](nlohmann::json, nlohmann::json) -> std::unique_ptr<IFlasher> {
    return std::make_unique<Failing>();
  };
  const flash_cli::RunResult result = flash_cli::run({{}, {}, "image.bin", {}}, console, factory);
  EXPECT_EQ(result.status, flash_cli::failed);
  EXPECT_EQ(result.error, "Verify failed at image.bin");
  // A stream that was written to needs a repositioning call before it may be read.
  std::rewind(sink);
  char text[256] = {};
  const std::size_t length = std::fread(text, 1, sizeof text - 1, sink);
  EXPECT_EQ(std::string(text, length), "korvex-flash: Verify failed at image.bin\n");
  std::fclose(sink);
}

// An error of whatever kind ends the program with status 1 and a line that says so: korvex-flash
// never ends on an uncaught exception.
TEST(FlashCliProgram, AnErrorOfUnknownKindEndsWithStatusOneAndALine) {
  std::FILE* sink = std::tmpfile();
  ASSERT_NE(sink, nullptr);
  // A real file, so that the run gets as far as the factory.
  const std::string firmware = ::testing::TempDir() + "flash_cli_unknown_error.bin";
  std::ofstream(firmware) << "firmware";
  // An int is not derived from std::exception, so a handler for that type does not catch it.
  const auto factory = [](nlohmann::json, nlohmann::json) -> std::unique_ptr<IFlasher> { throw 42; };
  // The arguments start after the program name. The whole output is compared below, so nothing but
  // the error line may be printed.
  EXPECT_EQ(flash_cli::run_program({"--quiet", "--connection={}", R"(--component={"method": "simulated"})", firmware},
                                   sink, false, factory),
            flash_cli::failed);
  std::rewind(sink);
  char text[256] = {};
  const std::size_t length = std::fread(text, 1, sizeof text - 1, sink);
  EXPECT_EQ(std::string(text, length), "korvex-flash: an error of unknown kind stopped the program\n");
  std::fclose(sink);
  std::remove(firmware.c_str());
}

}  // namespace
