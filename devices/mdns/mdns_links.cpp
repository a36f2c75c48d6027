/*
 * Walks the system's address list once and folds its entries, one per address, into one record per
 * interface, keyed by interface index. The query engine opens its sockets from these records and
 * later hands a record's prefixes back to the subnet test for unicast answers. Addresses stay in
 * network byte order throughout, so they can be masked and compared byte by byte.
 */
#include "devices/mdns/mdns_links.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace mdns {
namespace {

// Catches a loopback address set on an interface without the loopback flag. For a family other
// than AF_INET, bytes must point to 16 bytes.
bool is_loopback_address(int family, const std::uint8_t* bytes) {
  if (family == AF_INET) {
    return bytes[0] == 127 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 1;
  }
  static const std::array<std::uint8_t, 16> loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const std::array<std::uint8_t, 16> mapped_loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
  return std::memcmp(bytes, loopback.data(), 16) == 0 || std::memcmp(bytes, mapped_loopback.data(), 16) == 0;
}

// Network-order bytes of an IPv4 or IPv6 socket address, nullptr for any other family.
const std::uint8_t* address_bytes(const sockaddr* address) {
  // An entry may have no address or no netmask, so null is an expected input here.
  if (address == nullptr) return nullptr;
  if (address->sa_family == AF_INET) {
    return reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
  }
  if (address->sa_family == AF_INET6) {
    return reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
  }
  return nullptr;
}

std::string numeric_text(int family, const std::uint8_t* bytes) {
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (inet_ntop(family, bytes, text.data(), text.size()) == nullptr) return {};
  return text.data();
}

}  // namespace

std::optional<std::vector<LocalLink>> local_links() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return std::nullopt;
  }
  // Frees the list on every way out, exceptions from the vector and string work included.
  const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);
  std::vector<LocalLink> links;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    const std::uint8_t* bytes = address_bytes(entry->ifa_addr);
    if (bytes == nullptr || (entry->ifa_flags & IFF_LOOPBACK) != 0 || (entry->ifa_flags & IFF_UP) == 0 ||
        (entry->ifa_flags & IFF_MULTICAST) == 0) {
      continue;
    }
    const int family = entry->ifa_addr->sa_family;
    if (is_loopback_address(family, bytes)) continue;
    const unsigned index = ::if_nametoindex(entry->ifa_name);
    // Index 0 means the name no longer belongs to an interface, for example one removed since the
    // list was read.
    if (index == 0) continue;
    // An interface with one IPv4 and two IPv6 addresses is listed three times; matching by index
    // gathers them into one link with three prefixes.
    auto link = std::find_if(links.begin(), links.end(), [&](const LocalLink& l) { return l.index == index; });
    if (link == links.end()) {
      links.push_back(LocalLink{index, entry->ifa_name, {}, {}, {}});
      link = std::prev(links.end());
    }
    const std::size_t size = family == AF_INET ? 4 : 16;
    LinkPrefix prefix;
    prefix.family = family;
    std::copy_n(bytes, size, prefix.address.begin());
    // The family check keeps a 16-byte copy from reading an IPv4-sized mask field.
    if (const std::uint8_t* mask = address_bytes(entry->ifa_netmask); mask != nullptr && entry->ifa_netmask->sa_family == family) {
      std::copy_n(mask, size, prefix.mask.begin());
    } else {
      std::fill_n(prefix.mask.begin(), size, 0xFF);  // no mask given: the address alone
    }
    link->prefixes.push_back(prefix);
    std::string& first = family == AF_INET ? link->first_ipv4 : link->first_ipv6;
    // If the conversion gave "", the next address of that family gets its turn.
    if (first.empty()) first = numeric_text(family, bytes);
  }
  return links;
}

bool is_on_link(std::span<const LinkPrefix> prefixes, int family, std::span<const std::uint8_t> source) {
  const std::size_t size = family == AF_INET ? 4 : 16;
  // Guards the byte loop below against a source shorter than its family needs.
  if (source.size() != size) return false;
  // 0xC0 keeps the top two bits of the second byte, so 0x80 to 0xBF pass and 0xC0 does not.
  if (family == AF_INET6 && source[0] == 0xFE && (source[1] & 0xC0) == 0x80) {
    return true;  // fe80::/10 never leaves its link
  }
  return std::any_of(prefixes.begin(), prefixes.end(), [&](const LinkPrefix& prefix) {
    if (prefix.family != family) return false;
    for (std::size_t i = 0; i < size; ++i) {
      if ((prefix.address[i] & prefix.mask[i]) != (source[i] & prefix.mask[i])) return false;
    }
    return true;
  });
}

}  // namespace mdns
