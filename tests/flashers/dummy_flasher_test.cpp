/*
 * Runs the simulated flasher and checks the exact stream of progress reports it emits, along with
 * the effect of a cancel request. The fixture's callback stores each report and then hands it to
 * an optional hook, so a test can request a cancel at a chosen step from inside the run. The tests
 * read the recorded list only after `flash` has returned. One test pins down a full run, and the
 * others compare where a run ends with where the cancel was requested.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "flashers/dummy_flasher.hpp"
#include "flashers/flasher_state.hpp"
#include "tests/flashers/progress_report.hpp"

namespace {

using State = IFlasher::State;

using flasher_test::ProgressReport;

// A DummyFlasher whose reports are recorded; `on_report` may act on each one (it runs on the
// flashing thread, before the step's sleep).
class DummyRun : public ::testing::Test {
 protected:
  DummyRun() {
    m_flasher.m_progress_callback = [this](State s, int per_mille, int done, int total, bool cancellable) {
      // Stored before the hook runs, so the hook gets a reference into the vector; it must not add
      // reports itself, as growth could invalidate that reference.
      m_reports.push_back({s, per_mille, done, total, cancellable});
      if (on_report) on_report(m_reports.back());
    };
  }

  DummyFlasher m_flasher{std::chrono::milliseconds(1)};
  CancelToken m_cancel;
  std::vector<ProgressReport> m_reports;
  std::function<void(const ProgressReport&)> on_report;
};

// Equal neighbours pass, which the phase changes need: one phase closes at 333 and the next opens
// at 333.
void expect_never_decreasing(const std::vector<ProgressReport>& reports) {
  for (std::size_t i = 1; i < reports.size(); ++i) {
    EXPECT_LE(reports[i - 1].per_mille, reports[i].per_mille) << "report " << i;
  }
}

TEST_F(DummyRun, FullRunWalksThreePhasesToDoneWithoutGoingBack) {
  EXPECT_TRUE(m_flasher.flash("/nonexistent/ignored.bin", m_cancel));

  // Each phase gives steps 0 to 29 plus a closing report, 31 in all, so phases start at indices 0,
  // 31 and 62. This must be an ASSERT because fixed indices are read below.
  ASSERT_EQ(m_reports.size(), 3u * 30u + 3u);
  expect_never_decreasing(m_reports);
  EXPECT_EQ(m_reports.front(), (ProgressReport{State::Downloading, 0, 0, 30, true}));
  EXPECT_EQ(m_reports[29], (ProgressReport{State::Downloading, 319, 29, 30, true}));
  EXPECT_EQ(m_reports[30], (ProgressReport{State::Downloading, 333, 30, 30, true}));
  EXPECT_EQ(m_reports[31], (ProgressReport{State::Checking, 333, 0, 30, true}));
  EXPECT_EQ(m_reports[61], (ProgressReport{State::Checking, 666, 30, 30, true}));
  EXPECT_EQ(m_reports[62], (ProgressReport{State::Programming, 666, 0, 30, false}));
  // Index 62 + 29; the value is the phase's base 666 plus the same 319 that step 29 reached in the
  // first phase.
  EXPECT_EQ(m_reports[91], (ProgressReport{State::Programming, 985, 29, 30, false}));
  // Done takes the place of Programming's own closing report, at index 92.
  EXPECT_EQ(m_reports.back(), (ProgressReport{State::Done, 1000, 30, 30, false}));
  for (const ProgressReport& r : m_reports) {
    EXPECT_EQ(r.cancellable, r.state == State::Downloading || r.state == State::Checking);
  }
}

struct CancelCase {
  std::string name;
  State state;     // cancel on the report of this phase...
  int done;        // ...and this step
  bool finished;   // flash's result
};

void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.name; }

class DummyCancel : public DummyRun, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(DummyCancel, StopsAfterTheStepOnlyWhileCancellable) {
  const CancelCase& c = GetParam();
  on_report = [&](const ProgressReport& r) {
    if (r.state == c.state && r.done == c.done) m_cancel.request();
  };

  EXPECT_EQ(m_flasher.flash("", m_cancel), c.finished);

  expect_never_decreasing(m_reports);
  int cancelled_reports = 0;
  for (const ProgressReport& r : m_reports) cancelled_reports += r.state == State::Cancelled ? 1 : 0;
  if (c.finished) {
    EXPECT_EQ(cancelled_reports, 0);
    EXPECT_EQ(m_reports.back(), (ProgressReport{State::Done, 1000, 30, 30, false}));
    return;
  }
  EXPECT_EQ(cancelled_reports, 1);
  // Guards the `size() - 2` below, which would wrap around for a shorter list.
  ASSERT_GE(m_reports.size(), 2u);
  EXPECT_EQ(m_reports.back(), (ProgressReport{State::Cancelled, 1000, 30, 30, false}));
  const ProgressReport& last_step = m_reports[m_reports.size() - 2];
  EXPECT_EQ(last_step.state, c.state);
  EXPECT_EQ(last_step.done, c.done) << "the run goes on no further than the step that saw the request";
}

// Steps count from 0, so 29 is the last one before a phase's closing report; cancelling there must
// still keep Programming from starting.
INSTANTIATE_TEST_SUITE_P(
    Phases, DummyCancel,
    ::testing::Values(CancelCase{"FirstStepOfDownload", State::Downloading, 0, false},
                      CancelCase{"InCheck", State::Checking, 4, false},
                      CancelCase{"LastStepOfCheck", State::Checking, 29, false},
                      CancelCase{"InProgrammingHasNoEffect", State::Programming, 1, true}),
    [](const auto& info) { return info.param.name; });

TEST_F(DummyRun, CancelMadeBeforeTheRunStopsItAtTheFirstStep) {
  m_cancel.request();
  EXPECT_FALSE(m_flasher.flash("", m_cancel));
  // The first step is still reported, then Cancelled follows.
  ASSERT_EQ(m_reports.size(), 2u);
  EXPECT_EQ(m_reports.back().state, State::Cancelled);
}

}  // namespace
