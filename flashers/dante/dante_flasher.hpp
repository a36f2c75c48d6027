#pragma once
// Updates a Dante module: logs in to its shell over telnet, finds out its platform, then makes its
// netflash tool fetch the image from our TFTP server (run on a thread of its own during flash) and
// follows the console output to report progress. Once the module programs its flash the run is
// no longer cancellable and waits for the tool as long as its flash may take (programming_limit,
// whatever the module prints meanwhile), then asks the shell for the tool's exit status.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "devices/dante/module_session.hpp"
#include "flashers/iflasher.hpp"

namespace dante_text {
inline constexpr std::string_view empty_file = "The firmware file {} is empty";
inline constexpr std::string_view unsendable_path =
    "The firmware path {} holds a control character and cannot be sent to the module";
inline constexpr std::string_view no_local_address =
    "This computer has no IPv4 address on the route to the module, so the module cannot fetch the image";
// {minutes} {the module's last line}
inline constexpr std::string_view programming_unfinished =
    "the module did not finish programming within {:g} minutes (its last line: {}); do not power it off, wait "
    "and retry";
// {the module's line}: its tool stopped before programming, with an error or back at the prompt.
inline constexpr std::string_view module_reported = "the module reported: {}";
// {last line of the tool} {status}
inline constexpr std::string_view tool_failed = "{} (netflash exit status {})";
// {what the shell answered}
inline constexpr std::string_view no_tool_status = "the module did not tell the netflash exit status: {}";
}  // namespace dante_text

// The longest the module may take from the start of programming to its prompt: erasing and
// writing the largest module flash (32 MiB of serial NOR) at the chips' slowest rated timings.
inline constexpr std::chrono::minutes programming_limit{30};

class DanteFlasher : public IFlasher {
 public:
  using Platform = DanteModuleSession::Platform;

  // Connects, logs in and identifies the module. Every failure is an Error of the phase
  // Initializing: "Initializing: Invalid password" for rejected credentials, the telnet client's
  // texts otherwise ("Initializing: timeout occurred").
  DanteFlasher(const std::string& hostname, int port, const std::string& username, const std::string& password,
               int tftp_port, unsigned long timeout_ms);
  ~DanteFlasher() override;

  // True when the module has programmed the image, false when the cancel request was seen while
  // the module downloads or checks the image (at once, also while it is silent). Every failure is
  // an Error of the phase last reported, the telnet client's texts included ("Programming:
  // connection has been closed.").
  bool flash(const std::string& path, const CancelToken& cancel) override;

  // How long programming may take from its start; programming_limit unless changed.
  void set_programming_limit(std::chrono::milliseconds limit) { m_programming_limit = limit; }

  int platform() const { return m_session.platform(); }
  const std::string& node_name() const { return m_session.node_name(); }
  const std::string& web_version() const { return m_session.web_version(); }

 private:
  bool run(const std::string& path, const CancelToken& cancel);
  bool flash_netflash3(const std::string& path, const CancelToken& cancel);
  bool flash_netflash4(const std::string& path, const CancelToken& cancel);
  // Waits for one of the texts while the module downloads or checks the image: within the
  // session's time-out, ended at once by the cancel request (simple_telnet_client::Cancelled).
  std::size_t wait_before_programming(const std::vector<std::string>& texts, const CancelToken& cancel);
  // The module's tool ended before programming: the module_reported failure with its line.
  [[noreturn]] void module_stopped(bool printed_error, const CancelToken& cancel);
  // From here on the run is not cancellable and the session stays open while the tool runs.
  void start_programming();
  // Waits for one of the texts while the module programs: the wait ends when programming's time
  // is up, whatever the module prints; running out of it is the programming_unfinished failure.
  std::size_t wait_while_programming(const std::vector<std::string>& texts);
  // After the prompt came back from programming: fails with the tool's last line unless its exit
  // status is 0.
  void check_tool_status();
  void report_bytes(State state, std::uint64_t per_mille, std::uint64_t done, std::uint64_t total, bool cancellable);
  // A report within a phase that spans `span` per mille from `base`: done bytes of size, capped at
  // size, so that the per mille never passes the phase's end.
  void report_phase(State state, std::uint64_t done, std::uint64_t size, std::uint64_t base, std::uint64_t span,
                    bool cancellable);

  int m_tftp_port;
  DanteModuleSession m_session;
  // Downloading (and checking): the TFTP transfer may be the cause of a failure. Programming: the
  // module's tool writes its flash and the session must stay open.
  enum class Stage { downloading, programming, programmed };
  Stage m_stage = Stage::downloading;
  std::chrono::milliseconds m_programming_limit = programming_limit;
  std::chrono::steady_clock::time_point m_programming_deadline;
};

// The firmware file's name as a double-quoted word of the module's shell: backslash before
// backslash, double quote, "$" and "`".
std::string shell_quoted(std::string_view text);

// The file name as a URL path segment: every byte but letters, digits and "-._~" percent-encoded.
std::string url_segment(std::string_view name);

// Whether the path holds a byte the module's line editor would act on (below 0x20, or 0x7F).
bool has_control_byte(std::string_view path);

// The path as the netflash4 line carries it: as it is when it holds only letters, digits and
// "/._+-", otherwise shell_quoted.
std::string shell_word(std::string_view path);
