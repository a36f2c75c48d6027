/*
 * Plays through a flash run on a timer: each phase loops over the same number of steps, reporting
 * before it sleeps, and ends on one closing report that fills the phase. When the program starts,
 * a static initialiser hands read_step and make to the factory, which calls read_step on the file
 * entry and later passes the result to make. The step length is fixed when the flasher is built.
 */
#include "flashers/dummy_flasher.hpp"

#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/diagnostics.hpp"
#include "devices/connection/connection_params.hpp"
#include "flashers/flasher_factory.hpp"

namespace {

using nlohmann::json;

constexpr const char* step_member = "step_ms";
constexpr int default_step_ms = 100;
constexpr int max_step_ms = 1000;

constexpr int steps = 30;
// The last step of a phase adds 11 * 29 = 319, below the phase width of 333, so progress never
// runs past the next phase's start.
constexpr int per_mille_per_step = 11;
constexpr int check_start = 333;
constexpr int programming_start = 666;
constexpr int complete = 1000;

// The file entry's "step_ms": a number or numeric text from 0 to 1000, 100 when missing or null.
std::chrono::milliseconds read_step(const json& component) {
  const auto step = component.find(step_member);  // end() for an entry that is no object
  if (step == component.end() || step->is_null()) return std::chrono::milliseconds(default_step_ms);
  std::optional<int> ms;
  // An out_of_range leaves ms empty, so it ends in the same error as a value such as 1001 or -1.
  try {
    ms = numeric_value(*step);
  } catch (const std::out_of_range&) {
  }
  if (!ms || *ms < 0 || *ms > max_step_ms) {
    throw IFlasher::Error(fmt::format(fmt::runtime(factory_text::bad_step), diagnostics::masked_dump(*step)));
  }
  return std::chrono::milliseconds(*ms);
}

std::unique_ptr<IFlasher> make(std::chrono::milliseconds step) { return std::make_unique<DummyFlasher>(step); }

// A program that links this file knows the method "simulated" from its start.
[[maybe_unused]] const bool method_provided = (provide_simulated_flasher({read_step, make}), true);

}  // namespace

bool DummyFlasher::flash(const std::string& /*path*/, const CancelToken& cancel) {
  const auto cancelled = [this] {
    m_progress_callback(State::Cancelled, complete, steps, steps, false);
    return false;
  };
  for (int i = 0; i < steps; ++i) {
    m_progress_callback(State::Downloading, per_mille_per_step * i, i, steps, true);
    std::this_thread::sleep_for(m_step);
    if (cancel.requested()) return cancelled();
  }
  m_progress_callback(State::Downloading, check_start, steps, steps, true);
  for (int j = 0; j < steps; ++j) {
    m_progress_callback(State::Checking, check_start + per_mille_per_step * j, j, steps, true);
    std::this_thread::sleep_for(m_step);
    if (cancel.requested()) return cancelled();
  }
  m_progress_callback(State::Checking, programming_start, steps, steps, true);
  // The token is not looked at here, matching the false in each report: a cancel requested now has
  // no effect and the run returns true.
  for (int k = 0; k < steps; ++k) {
    m_progress_callback(State::Programming, programming_start + per_mille_per_step * k, k, steps, false);
    std::this_thread::sleep_for(m_step);
  }
  m_progress_callback(State::Done, complete, steps, steps, false);
  return true;
}
