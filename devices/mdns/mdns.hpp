#pragma once
// One-shot mDNS service discovery: a PTR query for a service type on every local interface, the
// answers collected into services and filtered by their TXT entries.
#include <map>
#include <string>
#include <vector>

struct MdnsService {
  std::string address;                     // sender of the answer, without port
  std::string host;                        // target of the instance's SRV record from the same sender
  std::map<std::string, std::string> txt;  // the instance's TXT entries from the same sender (key -> value)
};

// TXT key -> ECMAScript pattern that the whole value must match.
using TxtFilter = std::map<std::string, std::string>;

// Raises std::runtime_error "Failed to open any client sockets" when no socket can be opened.
std::vector<MdnsService> mdns_discover(const std::string& service_type, const TxtFilter& filter, int timeout_ms);
