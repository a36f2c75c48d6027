// The DNS decoder of the mDNS query on arbitrary datagrams, with the event lines and the collection
// of services that consume its records. The input is cut into several datagrams from a few senders,
// so that records of one sender can meet the services of another.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "devices/mdns/mdns.hpp"
#include "devices/mdns/mdns_collector.hpp"
#include "devices/mdns/mdns_dns_decoder.hpp"
#include "devices/mdns/mdns_events.hpp"
#include "devices/mdns/mdns_query_engine.hpp"
#include "devices/mdns/mdns_txt_filter.hpp"

namespace {

constexpr const char* sender_addresses[] = {"192.0.2.1", "192.0.2.2", "fe80::1%eth0"};
constexpr const char* service_type = "_netaudio-cmc._udp.local";

void check_names(std::span<const std::uint8_t> message) {
  // Every name read anywhere must stay within the limits.
  for (std::size_t offset = 0; offset < message.size(); offset += 7) {
    std::size_t next = 0;
    const auto name = mdns::read_dns_name(message, offset, &next);
    if (next > message.size() || (name && name->size() > 256)) {
      __builtin_trap();
    }
  }
}

using Collectors = std::array<mdns::MdnsCollector*, 2>;

void feed(const Collectors& collectors, std::span<const std::uint8_t> message, const std::string& address) {
  // Only reads the header; its answer does not matter here, a read past the end would.
  static_cast<void>(mdns::is_dns_response(message));
  for (const auto& record : mdns::decode_dns_records(message)) {
    for (const auto& event : mdns::record_events(address + ":5353", address, record)) {
      if (event.line.empty() || event.line.size() > mdns::max_record_line || event.line.back() != '\n') {
        __builtin_trap();
      }
      for (mdns::MdnsCollector* collector : collectors) collector->handle(event);
    }
  }
}

// What the collection hands on must stay bounded and be text that the JSON library can dump.
void check_services(const mdns::MdnsCollector& collector) {
  const auto services = collector.services();
  if (services.size() > mdns::max_services) {
    __builtin_trap();
  }
  nlohmann::json dump = nlohmann::json::array();
  for (const MdnsService& service : services) {
    if (service.txt.size() > mdns::max_txt_keys || service.host.size() > mdns::max_kept_text) {
      __builtin_trap();
    }
    dump.push_back({{"address", service.address}, {"host", service.host}, {"txt", service.txt}});
  }
  try {
    (void)dump.dump();
  } catch (const nlohmann::json::exception&) {
    __builtin_trap();
  }
}

}  // namespace

// Each datagram is one byte naming its sender, two bytes of length (big-endian), then that many
// bytes (at most what the engine reads of one datagram); the first datagram is also fed whole.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  std::ostringstream echo;
  // One collector keeps every service, the other only those whose TXT "mf" is Korvex.
  mdns::MdnsCollector all(echo, service_type);
  mdns::MdnsCollector filtered(echo, service_type, mdns::CompiledTxtFilter(TxtFilter{{"mf", "Korvex"}}));
  const Collectors collectors{&all, &filtered};
  const auto whole = input.first(std::min(size, mdns::receive_buffer_size));
  check_names(whole);
  feed(collectors, whole, sender_addresses[0]);
  std::size_t pos = 0;
  while (pos + 3 <= input.size()) {
    const std::string address = sender_addresses[input[pos] % std::size(sender_addresses)];
    const std::size_t length = std::min<std::size_t>((std::size_t{input[pos + 1]} << 8) | input[pos + 2],
                                                     std::min(input.size() - pos - 3, mdns::receive_buffer_size));
    feed(collectors, input.subspan(pos + 3, length), address);
    pos += 3 + length;
  }
  check_services(all);
  check_services(filtered);
  return 0;
}
