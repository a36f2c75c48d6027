#pragma once
// The collector of one mDNS query: turns the engine's events into MdnsService records, keeps those
// that pass the TXT filter, and echoes every event line.
//
// Records are joined by name per responder (sender address), whatever section and datagram they
// come in: a PTR answer owned by the queried service type names an instance; SRV and TXT records
// whose owner is that instance give its host and TXT entries; A and AAAA records give the
// addresses of a host. A record with TTL 0 is a goodbye (RFC 6762 10.1) and withdraws what it
// names. Nothing one sender says changes what another sender said.
//
// An instance is decided once its TXT record is known (or at once when the filter is empty):
// one that fails the filter is forgotten, so unrelated services, however many, never crowd out the
// device; one that passes and has its PTR answer is kept. Memory stays bounded: at most
// max_services kept, max_pending undecided (oldest forgotten first, and never more than
// max_pending_bytes of text), max_hosts hosts with their addresses.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "devices/mdns/mdns.hpp"
#include "devices/mdns/mdns_events.hpp"
#include "devices/mdns/mdns_txt_filter.hpp"

namespace mdns {

inline constexpr const char* echo_prefix = "MDNS_LIBRARY: ";
// Host names, TXT keys and values are kept up to their first white space and at most this long.
inline constexpr std::size_t max_kept_text = 255;
// Services kept per query, counted after the TXT filter; further ones are only echoed.
inline constexpr std::size_t max_services = 256;
// TXT keys kept per service; further keys of a record are dropped.
inline constexpr std::size_t max_txt_keys = 128;
// Instances still waiting for their PTR answer or TXT record; beyond this the oldest is forgotten.
inline constexpr std::size_t max_pending = 1024;
inline constexpr std::size_t max_pending_bytes = 4 * 1024 * 1024;
// Hosts (per sender) whose addresses are kept, and addresses kept per host and family.
inline constexpr std::size_t max_hosts = 1024;
inline constexpr std::size_t max_host_addresses = 8;

// The text up to its first white space, at most max_kept_text bytes, never cut inside a UTF-8
// sequence.
std::string first_word(std::string_view text);

class MdnsCollector {
 public:
  // Every event line is written to echo with the prefix, and the stream is flushed. Only PTR
  // answers owned by service_type (a trailing dot optional) name instances.
  MdnsCollector(std::ostream& echo, std::string_view service_type, CompiledTxtFilter filter = CompiledTxtFilter());

  void handle(const MdnsEvent& event);

  // The kept services, in the order their first PTR answers arrived, without those whose SRV
  // target is "." (no host: not a device). One instance answered from two addresses is one
  // service only when both senders' own address records name both addresses (one host on IPv4
  // and IPv6); otherwise each sender is a service of its own. A service's address is IPv4 whenever
  // its host has one: the sender's, or the host's A record; only a host that shows no IPv4 at all
  // keeps its IPv6 address, marked ipv6_only.
  std::vector<MdnsService> services() const;

 private:
  using Key = std::pair<std::string, std::string>;  // sender address, lower-case name

  struct Instance {
    std::uint64_t ptr_order = 0;  // arrival of its first PTR answer; 0 while there is none
    std::uint64_t created = 0;
    std::size_t footprint = 0;  // bytes counted into m_pending_bytes
    std::optional<std::string> host;
    std::optional<std::map<std::string, std::string>> txt;
  };

  struct HostAddresses {
    std::vector<std::string> ipv4;
    std::vector<std::string> ipv6;
  };

  void on_ptr(const MdnsEvent& event);
  void on_srv(const MdnsEvent& event);
  void on_txt(const MdnsEvent& event);
  void on_address(const MdnsEvent& event);

  Instance* find(const Key& key);
  Instance* obtain(const Key& key);
  void forget(const Key& key);
  // Decides the instance when it can be decided and keeps memory within its limits.
  void settle(const Key& key);
  void trim_pending();
  const HostAddresses* addresses(const std::string& sender, const std::string& host_key) const;
  bool same_host(const Key& a, const Instance& first, const Key& b, const Instance& second) const;

  std::ostream& m_echo;
  std::string m_type_key;
  CompiledTxtFilter m_filter;
  std::uint64_t m_sequence = 0;
  std::vector<std::pair<Key, Instance>> m_kept;
  std::map<Key, Instance> m_pending;
  std::deque<std::pair<std::uint64_t, Key>> m_pending_order;
  std::size_t m_pending_bytes = 0;
  std::map<Key, HostAddresses> m_hosts;
};

}  // namespace mdns
