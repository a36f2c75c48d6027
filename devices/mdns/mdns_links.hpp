#pragma once
// The local links an mDNS query goes out on, and the test whether an answer came from one of them.
//
// Answers to a link-local query must come from the link they arrived on (RFC 6762 11): a unicast
// answer counts only when its source shares a subnet prefix with an address of the receiving
// interface, or is an IPv6 link-local address. Anything else was routed in from elsewhere and is
// dropped, so that a host beyond a router cannot pose as a module on the user's network.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace mdns {

// One address of an interface with its netmask, as network-order bytes (4 used for IPv4).
struct LinkPrefix {
  int family = 0;  // AF_INET or AF_INET6
  std::array<std::uint8_t, 16> address{};
  std::array<std::uint8_t, 16> mask{};
};

// An interface that can carry the query: up, multicast-capable, not loopback.
struct LocalLink {
  unsigned index = 0;
  std::string name;
  std::string first_ipv4;  // numeric text of its first IPv4 address, "" when it has none
  std::string first_ipv6;  // numeric text of its first IPv6 address, "" when it has none
  std::vector<LinkPrefix> prefixes;
};

// The interfaces in the order the system lists their addresses; nullopt when the list cannot be
// read. Loopback addresses (127.0.0.1, ::1, ::ffff:127.0.0.1) are never taken.
std::optional<std::vector<LocalLink>> local_links();

// True when the source address (network-order bytes: 4 for AF_INET, 16 for AF_INET6) lies in one
// of the prefixes of its family, or is an IPv6 link-local address.
bool is_on_link(std::span<const LinkPrefix> prefixes, int family, std::span<const std::uint8_t> source);

}  // namespace mdns
