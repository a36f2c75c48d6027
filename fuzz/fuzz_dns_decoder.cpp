// The DNS decoder of the mDNS query on arbitrary datagrams, with the event lines and the collector
// that consume its records.
#include <cstddef>
#include <cstdint>
#include <span>
#include <sstream>

#include "devices/mdns_collector.hpp"
#include "devices/mdns_dns_decoder.hpp"
#include "devices/mdns_events.hpp"
#include "devices/mdns_query_engine.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > mdns::receive_buffer_size) {
    size = mdns::receive_buffer_size;  // the engine reads at most this much of a datagram
  }
  const std::span<const std::uint8_t> message(data, size);
  std::ostringstream echo;
  mdns::MdnsCollector collector(echo);
  for (const auto& record : mdns::decode_dns_records(message)) {
    for (const auto& event : mdns::record_events("192.0.2.1:5353", "192.0.2.1", record)) {
      if (event.line.empty() || event.line.size() > mdns::max_record_line || event.line.back() != '\n') {
        __builtin_trap();
      }
      collector.handle(event);
    }
  }
  // Every name read anywhere must stay within the limits.
  for (std::size_t offset = 0; offset < size; offset += 7) {
    std::size_t next = 0;
    const auto name = mdns::read_dns_name(message, offset, &next);
    if (next > size || (name && name->size() > 256)) {
      __builtin_trap();
    }
  }
  return 0;
}
