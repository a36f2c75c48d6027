// Whether an answer's source lies on the link it arrived on.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <ostream>
#include <string>
#include <vector>

#include "devices/mdns/mdns_links.hpp"

namespace {

// A colon in the address selects IPv6, and the mask is parsed in the same family, so both strings
// must be valid numeric text of one kind. An IPv4 address fills the first four bytes of each
// array.
mdns::LinkPrefix prefix(const std::string& address, const std::string& mask) {
  mdns::LinkPrefix p;
  p.family = address.find(':') == std::string::npos ? AF_INET : AF_INET6;
  inet_pton(p.family, address.c_str(), p.address.data());
  inet_pton(p.family, mask.c_str(), p.mask.data());
  return p;
}

struct SourceCase {
  const char* name;
  std::string source;
  bool on_link;
};

void PrintTo(const SourceCase& c, std::ostream* os) { *os << c.name; }

class LinkSource : public ::testing::TestWithParam<SourceCase> {};

// The interface holds 10.213.7.2/24, 10.213.30.5/30 and 2001:db8:7::2/64.
TEST_P(LinkSource, IsOnLinkOnlyWithinAPrefixOfTheInterfaceOrLinkLocal) {
  const std::vector<mdns::LinkPrefix> prefixes = {prefix("10.213.7.2", "255.255.255.0"),
                                                  prefix("10.213.30.5", "255.255.255.252"),
                                                  prefix("2001:db8:7::2", "ffff:ffff:ffff:ffff::")};
  const int family = GetParam().source.find(':') == std::string::npos ? AF_INET : AF_INET6;
  std::uint8_t bytes[16] = {};
  ASSERT_EQ(inet_pton(family, GetParam().source.c_str(), bytes), 1);
  // The length has to go with the family: 4 bytes of the buffer for IPv4, all 16 for IPv6.
  EXPECT_EQ(mdns::is_on_link(prefixes, family, {bytes, family == AF_INET ? 4u : 16u}), GetParam().on_link);
}

// fe80::1 is in none of the listed prefixes and is accepted as link-local. The mapped address
// contains a colon, so it is handled as IPv6 and must not match the IPv4 prefix that its last four
// bytes would fit.
INSTANTIATE_TEST_SUITE_P(
    Sources, LinkSource,
    ::testing::Values(SourceCase{"SameSubnet", "10.213.7.1", true}, SourceCase{"OtherSubnet", "10.213.99.1", false},
                      SourceCase{"SecondAddressSubnet", "10.213.30.6", true},
                      SourceCase{"JustOutsideSmallSubnet", "10.213.30.8", false},
                      SourceCase{"Ipv6SamePrefix", "2001:db8:7::99", true},
                      SourceCase{"Ipv6OtherPrefix", "2001:db8:8::1", false},
                      SourceCase{"Ipv6LinkLocal", "fe80::1", true},
                      SourceCase{"Ipv4MappedIsNotIpv4", "::ffff:10.213.7.1", false}),
    [](const ::testing::TestParamInfo<SourceCase>& info) { return std::string(info.param.name); });

}  // namespace
