#pragma once
// One-shot mDNS service discovery: a PTR query for a service type on every local interface, the
// answers collected into services and filtered by their TXT entries.
#include <map>
#include <string>
#include <vector>

struct MdnsService {
  std::string address;  // IPv4 address of the module (the sender's, or its host's A record)
  std::string host;     // target of the instance's SRV record from the same sender
  std::map<std::string, std::string> txt;  // the instance's TXT entries from the same sender (lower-case key -> value)
  bool ipv6_only = false;  // the host showed no IPv4 address: address is the IPv6 sender's
};

// TXT key (any case) -> ECMAScript pattern that the whole value must match.
using TxtFilter = std::map<std::string, std::string>;

// The services that passed the filter, in the order their PTR answers arrived. Raises
// std::runtime_error "Failed to open any client sockets" when no socket can be opened. The
// time-out is the longest silence waited for, at most 15 s; the query lasts at most a minute.
std::vector<MdnsService> mdns_discover(const std::string& service_type, const TxtFilter& filter, int timeout_ms);
