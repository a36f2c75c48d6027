#pragma once
// After a run that ended well: the device is asked again, over the connection it was found on, which
// versions it now runs, and each written component is compared with the version chosen for it.
// Devices restart after an update, so the question is repeated until the device answers or the
// bound has passed.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/json_utils.hpp"
#include "flashers/iflasher.hpp"

namespace readback_text {
inline constexpr const char* installed_now = "Installed now: {} (was {})";
inline constexpr const char* not_reported = "not reported by the device";
inline constexpr const char* no_longer_reported = "no longer reported by the device (was {})";
inline constexpr const char* nothing_before = "none";
// The history's reason for a row the read-back did not confirm.
inline constexpr const char* reports_other = "the device reports {} after the update";
inline constexpr const char* no_answer = "the device did not answer within {} s after the update";
inline constexpr const char* reports_none = "the device no longer reports it after the update";
// What a component the device reported before the update and no longer reports may mean.
inline constexpr const char* fpga_not_loaded =
    "The device no longer reports {} after the update: the image may not have loaded. Switch the device off "
    "and on, then search again.";
inline constexpr const char* firmware_not_started =
    "The device no longer reports {} after the update: its new firmware may not have started.";
}  // namespace readback_text

struct ReadBackTiming {
  // How long the device has to come back after the run: 60 s, asked every 2 s, each question
  // answered within 1 s (tests shorten all three).
  std::chrono::milliseconds wait{60'000};
  std::chrono::milliseconds poll{2'000};
  int query_timeout_ms = 1000;
};

// A component the run wrote.
struct WrittenComponent {
  std::string component;  // its key ("fpga")
  std::string before;     // the device's installed version before the run ("" when it reported none)
  std::string chosen;     // the version written
  std::string connection; // the "id" of the connection its file went through
  std::string method;     // the flasher that wrote it ("fpgaflasher", "danteflasher")
};

struct ComponentCheck {
  enum class Status {
    confirmed,     // the device reports the chosen version
    differs,       // it reports another one
    not_reported,        // it answered without a version for this component, and reported none before
    no_longer_reported,  // it reported a version before the update and answers without one now
    no_answer,           // it did not answer in time
  };
  WrittenComponent written;
  Status status = Status::no_answer;
  std::string now;  // the version the device reports ("" unless confirmed or differs)
};

struct ReadBack {
  std::vector<ComponentCheck> components;
  // Every component either confirmed or not reported (before as after): the run's success stands.
  bool confirmed() const;
  // At least one source did not answer in time.
  bool timed_out() const;
};

// The line of the last page for a component: "Installed now: 1.3.0 (was 1.2.0)", "no longer
// reported by the device (was 1.2.0)", or "not reported by the device".
std::string installed_now_line(const ComponentCheck& check);

// What it may mean that components the device reported before the update are missing from its
// answer now, one sentence each in the words of the last page's warning; "" when none is missing.
// For an image the FPGA flasher wrote: it may not have loaded; switch the device off and on, then
// search again.
std::string no_longer_reported_meaning(const ReadBack& readback);

// Who reports a component's version: the board, through its command line, or the Dante module
// for what its flasher wrote into it.
enum class VersionSource { board, module };

// Asks one source, over its connection (variables substituted), what it runs now: the board's
// identity ({"model", "<component>": {"fw", "hw"}, ...}), or the module's web version as
// {"fw": version}, read as the module's shell gives it when the updater logs in. The connection's
// parameters are read with the typed readers of devices/connection, whatever its "id". nullopt
// when the device does not answer within the time.
using VersionReader =
    std::function<std::optional<nlohmann::json>(VersionSource source, const nlohmann::json& connection, int timeout_ms)>;
VersionReader device_version_reader();

struct ReadBackHooks {
  // Called on the calling thread at least every idle_interval while the read-back waits.
  std::function<void()> idle = [] {};
  std::chrono::milliseconds idle_interval{100};
};

// Each component is asked where the device reports its version: a component the Dante flasher
// wrote (or whose file went through "dante-telnet-flash") from the module, through that file's own
// connection (the module's web version), also on a device without a board command line; every
// other component from the board, through the device's "uart-cli" connection (the identity's
// "<component>"."fw"). A component without a connection to ask is not reported. Each source is
// asked on a worker thread until it answers or the timing's wait, counted from the start, has
// passed; a cancel request ends the waiting (what is not answered then counts as no answer). A
// source that answers without a version of a component it reported before the update (its
// `before`) makes that component no longer reported.
ReadBack read_back(const nlohmann::json& device, const VariableTable& variables,
                   const std::vector<WrittenComponent>& written, const ReadBackTiming& timing,
                   const ReadBackHooks& hooks, CancelToken& cancel, const VersionReader& reader = device_version_reader());
