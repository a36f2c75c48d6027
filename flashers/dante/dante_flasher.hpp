#pragma once
// Updates a Dante module: logs in to its shell over telnet, finds out its platform, then makes its
// netflash tool fetch the image from our TFTP server (run on a thread of its own during flash) and
// follows the console output to report progress.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "devices/dante/module_session.hpp"
#include "flashers/iflasher.hpp"

namespace dante_text {
inline constexpr std::string_view empty_file = "The firmware file {} is empty";
inline constexpr std::string_view unsendable_path = "The firmware path {} holds a line break and cannot be sent to the module";
inline constexpr std::string_view tftp_bind_failed = "Cannot start the TFTP server on UDP port {}: {}";
}  // namespace dante_text

class DanteFlasher : public IFlasher {
 public:
  using Platform = DanteModuleSession::Platform;

  // Connects, logs in and identifies the module. Every failure is an Error of the phase
  // Initializing: "Initializing: Invalid password" for rejected credentials, the telnet client's
  // texts otherwise ("Initializing: timeout occurred").
  DanteFlasher(const std::string& hostname, int port, const std::string& username, const std::string& password,
               int tftp_port, unsigned long timeout_ms);
  ~DanteFlasher() override;

  // True when the module has programmed the image, false when the cancel request was seen after
  // a download dot or the check. Every failure is an Error of the phase last reported, the telnet
  // client's texts included ("Programming: connection has been closed.").
  bool flash(const std::string& path, const CancelToken& cancel) override;

  int platform() const { return m_session.platform(); }
  const std::string& node_name() const { return m_session.node_name(); }
  const std::string& web_version() const { return m_session.web_version(); }

 private:
  bool run(const std::string& path, const CancelToken& cancel);
  bool flash_netflash3(const std::string& path, const CancelToken& cancel);
  bool flash_netflash4(const std::string& path, const CancelToken& cancel);
  void report_bytes(State state, std::uint64_t per_mille, std::uint64_t done, std::uint64_t total, bool cancellable);
  // A report within a phase that spans `span` per mille from `base`: done bytes of size, capped at
  // size, so that the per mille never passes the phase's end.
  void report_phase(State state, std::uint64_t done, std::uint64_t size, std::uint64_t base, std::uint64_t span,
                    bool cancellable);

  int m_tftp_port;
  DanteModuleSession m_session;
  boost::asio::io_context m_io;
};

// The firmware file's name as a double-quoted word of the module's shell: backslash before
// backslash, double quote, "$" and "`".
std::string shell_quoted(std::string_view text);

// The path as the netflash4 line carries it: as it is when it holds only letters, digits and
// "/._+-", otherwise shell_quoted.
std::string shell_word(std::string_view path);
