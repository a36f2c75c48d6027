// Every flasher against the one contract the update run relies on, each on the stand where it
// writes for real: the simulating flasher, the FPGA and STM32 flashers on the simulated rig, the
// Dante flasher against the module simulator behind busybox telnetd. A finished run ends at 1000
// per mille, never goes back and names its states; a cancel requested at a report that says
// "cancellable" stops the run, one requested in a phase reported non-cancellable does not; a
// failure is an IFlasher::Error that names the phase the run was showing.
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "flashers/dante/dante_flasher.hpp"
#include "flashers/dummy_flasher.hpp"
#include "flashers/flasher_state.hpp"
#include "flashers/fpga/fpga_flasher.hpp"
#include "flashers/stm32/stm32_flasher.hpp"
#include "tests/flashers/dante/dante_module.hpp"
#include "tests/flashers/fpga/fpga_board.hpp"
#include "tests/flashers/stm32/stm32_rig.hpp"
#include "tests/support/ports.hpp"

namespace {

using State = IFlasher::State;

struct ContractReport {
  State state;
  int per_mille;
  bool cancellable;
};

std::string describe(const ContractReport& r) {
  return flasher_state_text(r.state) + " " + std::to_string(r.per_mille) + (r.cancellable ? " cancellable" : "");
}

bool final_state(State state) { return state == State::Done || state == State::Cancelled; }

// One flasher ready to write an image into its device; the device and the image live as long as
// the stand. `unavailable` says why the stand cannot be set up here (a missing peer program).
class Stand {
 public:
  virtual ~Stand() = default;
  std::unique_ptr<IFlasher> flasher;
  std::string image;
  std::string unavailable;
};

class DummyStand : public Stand {
 public:
  DummyStand() {
    flasher = std::make_unique<DummyFlasher>(std::chrono::milliseconds(1));
    image = "unused.bin";
  }
};

class FpgaStand : public Stand {
 public:
  // Faulty: the cable comes out half way through programming.
  explicit FpgaStand(bool faulty) {
    using namespace fpga_board;
    plug({faulty ? chip({1}, flash(), {{"unplug_after_bytes", 1'000'000}}) : chip({1})});
    m_file = std::make_unique<ImageFile>(data(faulty ? 60000 : 70000));
    image = m_file->path();
    flasher = std::make_unique<FpgaFlasher>(vid, pid, interface_a, "1-1");
  }

 private:
  std::unique_ptr<fpga_board::ImageFile> m_file;
};

class DanteStand : public Stand {
 public:
  // Faulty: the module drops the line half way through programming.
  explicit DanteStand(bool faulty) {
    std::vector<std::string> options{"--platform", "armv7"};
    if (faulty) options.insert(options.end(), {"--drop-during-programming", "--program-delay", "0.02"});
    m_module = std::make_unique<dante_test::Module>(options);
    if (!m_module->ready()) {
      unavailable = m_module->reason();
      return;
    }
    image = (m_dir.path() / "module.dnt").string();
    tftp_test::write_pattern_file(image, 256 * 1024);
    flasher = std::make_unique<DanteFlasher>("127.0.0.1", m_module->port(), "root", "secret",
                                             test_support::free_udp_port(), 3000);
  }
  // The flasher leaves the module's shell before the module goes.
  ~DanteStand() override { flasher.reset(); }

 private:
  tftp_test::TempDir m_dir;
  std::unique_ptr<dante_test::Module> m_module;
};

class Stm32Stand : public Stand {
 public:
  // Faulty: the chip's readout protection makes its bootloader answer the update with NACK.
  explicit Stm32Stand(bool faulty) : m_file(stm32_rig::counting_image(5000)) {
    stm32_rig::plug(faulty ? nlohmann::json{{"readout_protected", true}} : nlohmann::json::object());
    image = m_file.path();
    flasher = std::make_unique<Stm32Flasher>(0x0403, 0x6010, 2, "1-2.3");
  }

 private:
  stm32_rig::TempFile m_file;
};

struct Row {
  std::string name;
  std::function<std::unique_ptr<Stand>(bool faulty)> stand;
  // The flasher polls the cancel token in some phase.
  bool cancellable;
  // A fault can be injected into its device.
  bool can_fail;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// What one run did: every report, and the result or the failure.
struct StandRun {
  std::vector<ContractReport> reports;
  std::optional<bool> result;
  std::exception_ptr failure;
  std::optional<ContractReport> cancelled_at;
};

// Runs the stand's flasher; the first report for which `cancel_at` holds requests the cancel.
// Reports may come from a thread of the flasher's own, so they are recorded under a lock.
StandRun run_on(Stand& stand, const std::function<bool(const ContractReport&)>& cancel_at = nullptr) {
  StandRun run;
  std::mutex mutex;
  CancelToken cancel;
  stand.flasher->m_progress_callback = [&](State state, int per_mille, int, int, bool cancellable) {
    const std::lock_guard lock(mutex);
    const ContractReport report{state, per_mille, cancellable};
    run.reports.push_back(report);
    if (cancel_at && !run.cancelled_at && cancel_at(report)) {
      run.cancelled_at = report;
      cancel.request();
    }
  };
  try {
    run.result = stand.flasher->flash(stand.image, cancel);
  } catch (...) {
    run.failure = std::current_exception();
  }
  stand.flasher->m_progress_callback = [](State, int, int, int, bool) {};
  return run;
}

std::string failure_text(const StandRun& run) {
  if (!run.failure) return "";
  try {
    std::rethrow_exception(run.failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "a failure that is no std::exception";
  }
}

class FlasherConformance : public testing::TestWithParam<Row> {
 protected:
  // The stand, or null when it cannot be set up here (the test is then skipped).
  std::unique_ptr<Stand> stand(bool faulty = false) {
    auto made = GetParam().stand(faulty);
    if (!made->unavailable.empty()) {
      m_skip_reason = made->unavailable;
      return nullptr;
    }
    return made;
  }
  std::string m_skip_reason;
};

#define STAND_OR_SKIP(name, faulty)       \
  auto name = stand(faulty);              \
  if (!(name)) GTEST_SKIP() << m_skip_reason

TEST_P(FlasherConformance, FinishedRunEndsAtThousandNeverGoesBackAndNamesItsStates) {
  STAND_OR_SKIP(bench, false);
  const StandRun result = run_on(*bench);
  ASSERT_EQ(result.result, std::optional<bool>(true)) << failure_text(result);
  ASSERT_FALSE(result.reports.empty());
  int previous = 0;
  for (const ContractReport& r : result.reports) {
    const int index = static_cast<int>(r.state);
    EXPECT_TRUE(index >= static_cast<int>(State::Initializing) && index <= static_cast<int>(State::Cancelled))
        << "state " << index << " has no name";
    EXPECT_NE(r.state, State::Cancelled) << "a finished run reports " << describe(r);
    EXPECT_GE(r.per_mille, previous) << describe(r);
    EXPECT_LE(r.per_mille, 1000) << describe(r);
    previous = r.per_mille;
  }
  EXPECT_EQ(result.reports.back().per_mille, 1000) << describe(result.reports.back());
}

TEST_P(FlasherConformance, CancelAtTheFirstCancellableReportStopsTheRun) {
  STAND_OR_SKIP(bench, false);
  const StandRun result = run_on(*bench, [](const ContractReport& r) { return r.cancellable; });
  if (!GetParam().cancellable) {
    EXPECT_FALSE(result.cancelled_at) << "reported " << describe(*result.cancelled_at)
                                      << ", but this flasher never looks at the cancel token";
    EXPECT_EQ(result.result, std::optional<bool>(true)) << failure_text(result);
    return;
  }
  ASSERT_TRUE(result.cancelled_at) << "no report said the run could be cancelled";
  EXPECT_EQ(result.result, std::optional<bool>(false))
      << "cancel requested at " << describe(*result.cancelled_at) << " " << failure_text(result);
  int previous = 0;
  for (const ContractReport& r : result.reports) {
    EXPECT_GE(r.per_mille, previous) << describe(r);
    previous = r.per_mille;
  }
}

TEST_P(FlasherConformance, CancelInAPhaseReportedNonCancellableDoesNotStopTheRun) {
  STAND_OR_SKIP(bench, false);
  const StandRun result = run_on(*bench, [](const ContractReport& r) { return !r.cancellable && !final_state(r.state); });
  if (!result.cancelled_at) GTEST_SKIP() << "every phase before the end was reported cancellable";
  EXPECT_EQ(result.result, std::optional<bool>(true))
      << "cancel requested at " << describe(*result.cancelled_at) << " " << failure_text(result);
  ASSERT_FALSE(result.reports.empty());
  EXPECT_EQ(result.reports.back().per_mille, 1000);
  for (const ContractReport& r : result.reports) EXPECT_NE(r.state, State::Cancelled);
}

TEST_P(FlasherConformance, FailureIsAnErrorNamingThePhaseTheRunWasShowing) {
  if (!GetParam().can_fail) GTEST_SKIP() << "writes nothing, so nothing can fail";
  STAND_OR_SKIP(bench, true);
  const StandRun result = run_on(*bench);
  ASSERT_TRUE(result.failure) << "the run did not fail";
  try {
    std::rethrow_exception(result.failure);
  } catch (const IFlasher::Error& error) {
    ASSERT_TRUE(error.phase()) << error.what();
    const State shown = result.reports.empty() ? State::Initializing : result.reports.back().state;
    EXPECT_EQ(flasher_state_text(*error.phase()), flasher_state_text(shown)) << error.what();
    const std::string prefix = std::string(IFlasher::phase_name(*error.phase())) + ": ";
    EXPECT_TRUE(std::string_view(error.what()).starts_with(prefix)) << error.what();
    EXPECT_GT(std::string_view(error.what()).size(), prefix.size()) << "no detail";
  } catch (const std::exception& other) {
    ADD_FAILURE() << "failed with something else than IFlasher::Error: " << other.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Flashers, FlasherConformance,
    testing::Values(Row{"Dummy", [](bool) { return std::make_unique<DummyStand>(); }, true, false},
                    Row{"Fpga", [](bool faulty) { return std::make_unique<FpgaStand>(faulty); }, false, true},
                    Row{"Dante", [](bool faulty) { return std::make_unique<DanteStand>(faulty); }, true, true},
                    Row{"Stm32", [](bool faulty) { return std::make_unique<Stm32Stand>(faulty); }, true, true}),
    [](const testing::TestParamInfo<Row>& info) { return info.param.name; });

}  // namespace
