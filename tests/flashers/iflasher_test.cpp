// How a flasher's failure comes to name its phase: whatever a family's run throws leaves flash as
// an IFlasher::Error of the phase it last reported, unless it already names one.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "flashers/iflasher.hpp"

namespace {

using State = IFlasher::State;

// Reports the given states, then fails with `failure`.
class FailingFlasher : public IFlasher {
 public:
  FailingFlasher(std::vector<State> shown, std::function<void()> failure)
      : shown(std::move(shown)), m_failure(std::move(failure)) {}

  bool flash(const std::string&, const CancelToken&) override {
    // The reports and the failure both happen inside in_reported_phase, which turns what m_failure
    // throws into an IFlasher::Error of the state reported last. The return is reached only if
    // m_failure does not throw.
    return in_reported_phase([this] {
      for (const State state : shown) report(state, 0, 0, 0, false);
      m_failure();
      return true;
    });
  }

  // Public so that a test can change what the next run reports on the same flasher.
  std::vector<State> shown;

 private:
  std::function<void()> m_failure;
};

struct PhaseCase {
  std::string name;
  std::vector<State> shown;
  std::function<void()> failure;
  State phase;
  // The whole error text: the phase's name, a colon and a space, then the message that was thrown.
  std::string text;
};

void PrintTo(const PhaseCase& c, std::ostream* os) { *os << c.name; }

class FailurePhase : public testing::TestWithParam<PhaseCase> {};

TEST_P(FailurePhase, NamesThePhaseLastShown) {
  const PhaseCase& c = GetParam();
  FailingFlasher flasher(c.shown, c.failure);
  try {
    flasher.flash("image.bin", CancelToken{});
    ADD_FAILURE() << "no failure";
  } catch (const IFlasher::Error& error) {
    EXPECT_EQ(error.phase(), std::optional<State>(c.phase));
    EXPECT_EQ(error.what(), c.text);
  }
}

// The cases differ in who names the phase. A runtime_error and an Error built from a text alone
// take the state reported last, or Initializing when nothing was reported. An Error built with
// Verifying keeps it although Programming was the last report, and its text gets no second prefix.
INSTANTIATE_TEST_SUITE_P(
    IFlasher, FailurePhase,
    testing::Values(
        PhaseCase{"BeforeAnyReportIsInitializing", {}, [] { throw std::runtime_error("Invalid password"); },
                  State::Initializing, "Initializing: Invalid password"},
        PhaseCase{"TransportErrorTakesTheLastState", {State::Erasing, State::Programming},
                  [] { throw std::runtime_error("usb bulk write failed"); }, State::Programming,
                  "Programming: usb bulk write failed"},
        PhaseCase{"ErrorWithoutPhaseGetsOne", {State::Downloading},
                  [] { throw IFlasher::Error("The firmware file is empty"); }, State::Downloading,
                  "Downloading: The firmware file is empty"},
        PhaseCase{"ErrorWithItsOwnPhaseStaysAsItIs", {State::Programming},
                  [] { throw IFlasher::Error(State::Verifying, "Verify failed"); }, State::Verifying,
                  "Verifying: Verify failed"}),
    [](const testing::TestParamInfo<PhaseCase>& info) { return info.param.name; });

// The first run ends with Programming as its last report and the second reports nothing. A phase
// left over on the flasher would make the second text begin with "Programming: ".
TEST(FailurePhase, NextRunStartsAgainAtInitializing) {
  FailingFlasher flasher({State::Programming}, [] { throw std::runtime_error("gone"); });
  EXPECT_THROW(flasher.flash("image.bin", CancelToken{}), IFlasher::Error);
  flasher.shown.clear();
  try {
    flasher.flash("image.bin", CancelToken{});
    ADD_FAILURE() << "no failure";
  } catch (const IFlasher::Error& error) {
    EXPECT_STREQ(error.what(), "Initializing: gone");
  }
}

}  // namespace
