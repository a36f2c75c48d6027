// The TFTP request grammar on arbitrary datagrams, with the log printing of what it parses (free of
// control bytes) and the generators fed with the parsed names and options.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "flashers/dante/tftp_packets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t receive_buffer = 4096;  // the server reads at most this much of a datagram
  if (size > receive_buffer) size = receive_buffer;
  using namespace tftp::detail;
  std::ostringstream log;
  try {
    const request packet = parse_request(std::string_view(reinterpret_cast<const char*>(data), size), log);
    std::ostringstream shown;
    boost::apply_visitor([&shown](const auto& p) { shown << p; }, packet);
    for (const char c : shown.str()) {
      // Log forms carry no control byte: names from the network are escaped.
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) __builtin_trap();
    }
    if (const auto* rrq = boost::get<read_request>(&packet)) {
      const std::string oack = generate_response(option_ack{rrq->options});
      if (oack.size() < 2 || oack[1] != 6) __builtin_trap();
      const std::string error = generate_response(error_response{1, rrq->filename});
      if (error.size() != rrq->filename.size() + 5) __builtin_trap();
      const std::string block = generate_response(data_response{0xFFFF, rrq->filename});
      if (block.size() != rrq->filename.size() + 4) __builtin_trap();
    }
  } catch (const std::runtime_error&) {
    // refused datagrams are the normal case
  }
  return 0;
}
