// Stm32Flasher through the rig: the whole update as the wizard runs it, its progress reports, where
// a cancel request stops it, the errors of a failed run, and where the client's console goes.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "flashers/flasher_factory.hpp"
#include "flashers/stm32/stm32_flasher.hpp"
#include "tests/flashers/stm32/stm32_rig.hpp"

using stm32_rig::TempFile;
using State = IFlasher::State;

namespace {

struct Report {
  State state;
  int per_mille;
  int done;
  int total;
  bool cancellable;
};

// One run of the flasher with both standard streams captured.
struct Outcome {
  bool result = false;
  bool threw = false;
  std::string error;                // what() of the exception
  std::optional<State> phase;       // of an IFlasher::Error
  std::string out;                  // the process's standard output meanwhile
};

class Stm32FlasherTest : public testing::Test {
 protected:
  Stm32Flasher m_flasher{0x0403, 0x6010, 2, "1-2.3"};
  std::vector<Report> m_reports;
  std::unique_ptr<CancelToken> m_cancel = std::make_unique<CancelToken>();
  // Called with each report after it was recorded.
  std::function<void(const Report&)> m_on_report = [](const Report&) {};

  void SetUp() override {
    m_flasher.m_progress_callback = [this](State s, int pm, int done, int total, bool cancellable) {
      m_reports.push_back({s, pm, done, total, cancellable});
      m_on_report(m_reports.back());
    };
  }

  // Runs the flash. Nothing may reach descriptor 2 while it runs: the client's console, errors
  // included, belongs on standard output.
  Outcome flash(const std::string& path) {
    Outcome o;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    try {
      o.result = m_flasher.flash(path, *m_cancel);
    } catch (const IFlasher::Error& e) {
      o.threw = true;
      o.error = e.what();
      o.phase = e.phase();
    } catch (const std::exception& e) {
      o.threw = true;
      o.error = e.what();
    }
    const std::string err = testing::internal::GetCapturedStderr();
    o.out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(err, "");
    return o;
  }

  // The done values of the reports in this state, repeats dropped.
  std::vector<int> done_in(State state) const {
    std::vector<int> done;
    for (const Report& r : m_reports) {
      if (r.state == state && (done.empty() || done.back() != r.done)) done.push_back(r.done);
    }
    return done;
  }

  void expect_rising_to_the_end() const {
    ASSERT_FALSE(m_reports.empty());
    for (std::size_t i = 1; i < m_reports.size(); ++i) EXPECT_GE(m_reports[i].per_mille, m_reports[i - 1].per_mille) << i;
    EXPECT_EQ(m_reports.back().per_mille, 1000);
  }
};

// 0, 256, 512, ... up to the image size: one step per 256-byte block.
std::vector<int> block_steps(int size) {
  std::vector<int> steps;
  for (int done = 0; done < size; done += 256) steps.push_back(done);
  steps.push_back(size);
  return steps;
}

TEST_F(Stm32FlasherTest, UpdatesRawAndHexImagesWithRisingProgress) {
  EXPECT_EQ(m_flasher.device(), "0x0403:0x6010:2/1-2.3");
  const std::string image = stm32_rig::counting_image(5000);
  for (const bool as_hex : {false, true}) {
    SCOPED_TRACE(as_hex ? "hex" : "binary");
    stm32_rig::plug();
    m_reports.clear();
    TempFile file(as_hex ? stm32_rig::intel_hex(image, stm32_rig::flash_start) : image, as_hex ? ".hex" : ".bin");
    const Outcome o = flash(file.path());
    ASSERT_TRUE(o.result) << o.error;
    const auto chip = stm32_rig::chip_report();
    EXPECT_EQ(chip["flash"]["image_hex"], stm32_rig::to_hex(image));
    EXPECT_EQ(chip["go"].size(), 1u);  // the reset stub ran
    EXPECT_EQ(chip["state"], "application");

    expect_rising_to_the_end();
    EXPECT_EQ(m_reports.front().state, State::Initializing);
    EXPECT_EQ(m_reports.back().state, State::Done);
    EXPECT_FALSE(m_reports.back().cancellable);
    for (std::size_t i = 1; i < m_reports.size(); ++i) EXPECT_EQ(m_reports[i].total, 5000) << i;
    EXPECT_EQ(done_in(State::Erasing), (std::vector<int>{0, 5000}));
    // Blocks are written and verified in turn under one state.
    EXPECT_EQ(done_in(State::Programming), block_steps(5000));
    for (const Report& r : m_reports) EXPECT_NE(r.state, State::Verifying);
    EXPECT_EQ(m_reports.back().done, 5000);
  }
}

TEST_F(Stm32FlasherTest, HexImageAboveTheFlashStartCountsFromItsOwnBase) {
  stm32_rig::plug();
  const std::string image = stm32_rig::counting_image(5000);
  TempFile file(stm32_rig::intel_hex(image, stm32_rig::flash_start + 0x4000), ".hex");
  ASSERT_TRUE(flash(file.path()).result);
  EXPECT_EQ(done_in(State::Programming), block_steps(5000));
  EXPECT_EQ(stm32_rig::chip_report()["flash"]["written_range"]["start"], stm32_rig::flash_start + 0x4000);
  expect_rising_to_the_end();
}

struct FlasherCancelCase {
  const char* name;
  bool (*when)(const Report&);  // the report at which the cancel is requested
  bool result;
  const char* chip_state;
  long written;                 // bytes of the image in flash afterwards, -1 for all
};

void PrintTo(const FlasherCancelCase& c, std::ostream* os) { *os << c.name; }

class Stm32FlasherCancel : public Stm32FlasherTest, public testing::WithParamInterface<FlasherCancelCase> {};

// A cancel request stops the run where the report said it could, and leaves the chip in its
// bootloader: a second run writes the whole image. Where a report said it could not, the run ends.
TEST_P(Stm32FlasherCancel, StopsWhereReportedAndLeavesTheChipRewritable) {
  const FlasherCancelCase& c = GetParam();
  stm32_rig::plug();
  const std::string image = stm32_rig::counting_image(5000);
  TempFile file(image);
  bool requested = false;
  m_on_report = [&](const Report& r) {
    if (!requested && c.when(r)) {
      requested = true;
      m_cancel->request();
    }
  };
  const Outcome o = flash(file.path());
  ASSERT_FALSE(o.threw) << o.error;
  ASSERT_TRUE(requested);
  EXPECT_EQ(o.result, c.result);
  EXPECT_EQ(m_reports.back().state, c.result ? State::Done : State::Cancelled);
  expect_rising_to_the_end();
  auto chip = stm32_rig::chip_report();
  EXPECT_EQ(chip["state"], c.chip_state);
  const nlohmann::json& written = chip["flash"]["written_range"];
  if (c.written == 0) {
    EXPECT_TRUE(written.is_null()) << written;
  } else {
    EXPECT_EQ(written["end"], stm32_rig::flash_start + (c.written < 0 ? image.size() : static_cast<std::size_t>(c.written)));
  }
  if (c.result) return;

  EXPECT_TRUE(chip["go"].empty());
  m_cancel = std::make_unique<CancelToken>();
  m_on_report = [](const Report&) {};
  ASSERT_TRUE(flash(file.path()).result);
  chip = stm32_rig::chip_report();
  EXPECT_EQ(chip["flash"]["image_hex"], stm32_rig::to_hex(image));
  EXPECT_EQ(chip["state"], "application");
}

INSTANTIATE_TEST_SUITE_P(
    Requests, Stm32FlasherCancel,
    testing::Values(
        FlasherCancelCase{"AtTheFirstCancellableReport", [](const Report& r) { return r.cancellable; }, false,
                   "awaiting_sync", 0},
        FlasherCancelCase{"WhileErasing", [](const Report& r) { return r.state == State::Erasing; }, false, "command", 0},
        FlasherCancelCase{"AfterFourBlocks",
                   [](const Report& r) { return r.state == State::Programming && r.done == 1024; }, false, "command",
                   1024},
        FlasherCancelCase{"AtTheFirstNonCancellableReport", [](const Report& r) { return !r.cancellable; }, true,
                   "application", -1}),
    [](const testing::TestParamInfo<FlasherCancelCase>& info) { return std::string(info.param.name); });

struct FailureCase {
  const char* name;
  void (*plug)();
  State phase;
  const char* message;  // a part of the error's detail
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class Stm32FlasherFailure : public Stm32FlasherTest, public testing::WithParamInterface<FailureCase> {};

void plug_chip_interface(const nlohmann::json& interface_b) {
  sim::load_scenario({{"timing", false},
                      {"chips", {{{"vid", "0x0403"}, {"pid", "0x6010"}, {"bus", 1}, {"ports", {2, 3}},
                                  {"interfaces", {{"A", {{"model", "none"}}}, {"B", interface_b}}}}}}});
}

// The first byte read back of the first block arrives corrupted in all eleven verifications. An F4
// part takes a rewrite of the same data. 26 bytes of connection, 2 of the erase and 3 + 3
// acknowledgements come first, and each rewrite with its read-back takes 262 bytes.
nlohmann::json corrupted_read_backs(int count) {
  nlohmann::json corrupt = nlohmann::json::array();
  for (int k = 0; k < count; ++k) {
    corrupt.push_back({{"interface", "B"}, {"direction", "to_host"}, {"offset", 34 + 262 * k}, {"xor", 0x80}});
  }
  return corrupt;
}

// A failing run throws IFlasher::Error naming the phase the client failed in, with the client's
// last error lines as the detail.
TEST_P(Stm32FlasherFailure, ThrowsTheErrorWithItsPhase) {
  const FailureCase& c = GetParam();
  c.plug();
  TempFile file(stm32_rig::counting_image(5000));
  const Outcome o = flash(file.path());
  ASSERT_TRUE(o.threw);
  ASSERT_TRUE(o.phase.has_value()) << o.error;
  EXPECT_EQ(*o.phase, c.phase) << o.error;
  EXPECT_EQ(o.error.rfind(std::string(IFlasher::phase_name(c.phase)) + ": ", 0), 0u) << o.error;
  EXPECT_NE(o.error.find(c.message), std::string::npos) << o.error;
  // The console went to standard output, the error lines among it.
  EXPECT_NE(o.out.find("kvxboot 1.0\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find(c.message), std::string::npos) << o.out;
}

INSTANTIATE_TEST_SUITE_P(
    Chips, Stm32FlasherFailure,
    testing::Values(
        FailureCase{"MissingChip", [] { sim::load_scenario({{"timing", false}, {"chips", nlohmann::json::array()}}); },
                    State::Initializing,
                    "Error opening USB device\nError probing interface \"serial_ftdi\"\n"
                    "Cannot handle device \"0x0403:0x6010:2/1-2.3\"\nFailed to open port: 0x0403:0x6010:2/1-2.3"},
        FailureCase{"ChipThatNeverAnswers", [] { plug_chip_interface({{"model", "none"}}); }, State::Initializing,
                    "Failed to init device, timeout."},
        FailureCase{"ReadoutProtectedChipNacksTheErase", [] { stm32_rig::plug({{"readout_protected", true}}); },
                    State::Erasing, "Got NACK from device on command 0x44\nCan't initiate chip page erase!\n"
                                    "Failed to erase memory"},
        FailureCase{"BootloaderWithoutWrite",
                    [] { stm32_rig::plug({{"commands", {0x00, 0x01, 0x02, 0x11, 0x21, 0x44}}}); },
                    State::Programming,
                    "Error: WRITE command not implemented in bootloader.\nFailed to write memory at address 0x08000000"},
        FailureCase{"BlockFailingVerificationElevenTimes",
                    [] { stm32_rig::plug({{"product_id", "0x413"}}, {{"corrupt", corrupted_read_backs(11)}}); },
                    State::Verifying, "Failed to verify at address 0x08000000, expected 0x00 and found 0x80"}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST_F(Stm32FlasherTest, TenCorruptedReadBacksAreStillRecovered) {
  stm32_rig::plug({{"product_id", "0x413"}}, {{"corrupt", corrupted_read_backs(10)}});
  TempFile file(stm32_rig::counting_image(600));
  EXPECT_TRUE(flash(file.path()).result);
  EXPECT_EQ(stm32_rig::chip_report()["flash"]["image_hex"], stm32_rig::to_hex(stm32_rig::counting_image(600)));
}

TEST_F(Stm32FlasherTest, ConsoleGoesToStandardOutput) {
  stm32_rig::plug();
  TempFile file(stm32_rig::counting_image(600));
  const Outcome o = flash(file.path());
  ASSERT_TRUE(o.result) << o.error;
  for (const char* line : {"kvxboot 1.0\n", "Interface serial_ftdi: 115200 8E1\n",
                           "Wrote and verified address 0x08000258 (100.00%)\nDone.\n", "Reset done.\n"}) {
    EXPECT_NE(o.out.find(line), std::string::npos) << line << " in\n" << o.out;
  }
}

// The client must not be unwound by an exception: a report handler that throws stops the run at
// the next cancel point, the link is closed, and the exception reaches the caller as it was.
TEST_F(Stm32FlasherTest, ReportHandlerThatThrowsStopsTheRunAndReachesTheCaller) {
  stm32_rig::plug();
  TempFile file(stm32_rig::counting_image(5000));
  m_on_report = [](const Report& r) {
    if (r.state == State::Programming) throw std::logic_error("the display is gone");
  };
  const Outcome o = flash(file.path());
  EXPECT_TRUE(o.threw);
  EXPECT_EQ(o.error, "the display is gone");
  EXPECT_FALSE(o.phase.has_value());
  const auto chip = stm32_rig::chip_report();
  EXPECT_TRUE(chip["go"].empty());
  EXPECT_EQ(chip["state"], "command");
  EXPECT_EQ(stm32_rig::interface_report()["latency_ms"], 16);  // the link was closed
}

TEST(Stm32FlasherFactory, BuildsTheFlasherFromTheConnectionParams) {
  testing::internal::CaptureStdout();
  auto flasher = make_flasher({{"id", "uart"}, {"params", {{"vid", "0x0403"}, {"pid", 24592}, {"interface", "2"}, {"location", ""}}}},
                              {{"method", "stm32flasher"}, {"connection", "uart"}});
  testing::internal::GetCapturedStdout();
  auto* stm32 = dynamic_cast<Stm32Flasher*>(flasher.get());
  ASSERT_NE(stm32, nullptr);
  EXPECT_EQ(stm32->device(), "0x0403:0x6010:2/");
}

}  // namespace
