// The engine's event lines, the collector that builds services from them, and the TXT filter.
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "devices/mdns/mdns_collector.hpp"
#include "devices/mdns/mdns_events.hpp"
#include "devices/mdns/mdns_txt_filter.hpp"

namespace {

using mdns::DnsRecord;
using mdns::DnsSection;

// The text with the port opens each event line; the bare address below is handed over separately
// and is what a found service reports.
const std::string sender = "10.213.7.1:5353";
const std::string sender_address = "10.213.7.1";

// Class, TTL and data length appear in the expected PTR lines, so changing them here breaks the
// format tests. The TTL must not be zero, because zero withdraws the instance.
DnsRecord ptr(DnsSection section, const std::string& instance) {
  DnsRecord r;
  r.section = section;
  r.name = "_netaudio-cmc._udp.local.";
  r.type = mdns::dns_type_ptr;
  r.rclass = 1;
  r.ttl = 4500;
  r.data_length = 14;
  r.target = instance;
  return r;
}

// In mDNS the top bit of the class tells receivers to flush older cached records; the rest, 1, is
// the Internet class. The SRV line does not print it.
DnsRecord srv(DnsSection section, const std::string& instance, const std::string& host) {
  DnsRecord r;
  r.section = section;
  r.name = instance;
  r.type = mdns::dns_type_srv;
  r.rclass = 0x8001;
  r.ttl = 120;
  r.priority = 0;
  r.weight = 5;
  r.port = 4440;
  r.target = host;
  return r;
}

// An entry without a value stands for a bare key, which is different from a key with an empty
// value.
DnsRecord txt(DnsSection section, const std::string& instance, std::vector<mdns::TxtEntry> entries) {
  DnsRecord r;
  r.section = section;
  r.name = instance;
  r.type = mdns::dns_type_txt;
  r.ttl = 4500;
  r.txt = std::move(entries);
  return r;
}

// One record can give several lines: a TXT record gives one for each of its entries.
std::vector<std::string> lines_of(const DnsRecord& record) {
  std::vector<std::string> lines;
  for (const auto& e : mdns::record_events(sender, sender_address, record)) lines.push_back(e.line);
  return lines;
}

// Expects known types to be written by name and others by number. The class is printed in
// hexadecimal, the TTL and length in decimal, and a TXT key without a value has no " = " after it.
TEST(MdnsEventLines, RecordsAreWrittenInTheirLineFormats) {
  DnsRecord a;
  a.section = DnsSection::additional;
  a.name = "dev.local.";
  a.type = mdns::dns_type_a;
  a.address = "10.213.7.1";
  DnsRecord aaaa = a;
  aaaa.type = mdns::dns_type_aaaa;
  aaaa.address = "fe80::1";
  DnsRecord other;
  other.section = DnsSection::authority;
  other.name = "dev.local.";
  other.type = 47;
  other.rclass = 0x8001;
  other.ttl = 120;
  other.data_length = 9;

  const std::vector<std::pair<DnsRecord, std::vector<std::string>>> table = {
      {ptr(DnsSection::answer, "dev._netaudio-cmc._udp.local."),
       {"10.213.7.1:5353 : answer _netaudio-cmc._udp.local. PTR dev._netaudio-cmc._udp.local. rclass 0x1 ttl 4500 length 14\n"}},
      {srv(DnsSection::additional, "dev._netaudio-cmc._udp.local.", "dev.local."),
       {"10.213.7.1:5353 : additional dev._netaudio-cmc._udp.local. SRV dev.local. priority 0 weight 5 port 4440\n"}},
      {a, {"10.213.7.1:5353 : additional dev.local. A 10.213.7.1\n"}},
      {aaaa, {"10.213.7.1:5353 : additional dev.local. AAAA fe80::1\n"}},
      {txt(DnsSection::additional, "dev.", {{"mf", "Korvex"}, {"flag", std::nullopt}}),
       {"10.213.7.1:5353 : additional dev. TXT mf = Korvex\n", "10.213.7.1:5353 : additional dev. TXT flag\n"}},
      {other, {"10.213.7.1:5353 : authority dev.local. type 47 rclass 0x8001 ttl 120 length 9\n"}},
  };
  for (const auto& [record, expected] : table) {
    EXPECT_EQ(lines_of(record), expected);
  }
  // An IPv6 sender is put in brackets with its interface inside, because its own colons would
  // otherwise run into the one before the port.
  EXPECT_EQ(mdns::sender_text("fe80::1%veth0", "5353", true), "[fe80::1%veth0]:5353");
  EXPECT_EQ(mdns::opened_line(1), "Opened 1 sockets for mDNS query\n");
}

// Name, key and value alone come to 251 + 255 + 600 = 1106 bytes. The cut line must have exactly
// the permitted length, line end included, so that whoever reads line by line does not join it to
// the next one.
TEST(MdnsEventLines, OverlongLineIsCutButKeepsItsLineEnd) {
  const auto lines = lines_of(txt(DnsSection::additional, std::string(250, 'n') + ".",
                                  {{std::string(255, 'k'), std::string(600, 'v')}}));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].size(), mdns::max_record_line);
  EXPECT_EQ(lines[0].back(), '\n');
}

// One cut later would split the two bytes of "é".
TEST(MdnsEventLines, OverlongLineIsNeverCutInsideACharacter) {
  // Must equal the start of the formatted line byte for byte, since the length of the value is
  // worked out from it.
  const std::string head = "10.213.7.1:5353 : additional n. TXT k = ";
  // Head and filler fill the limit less 2 bytes, and the accented letter takes 2 more, so with the
  // line end the whole is one byte too long. Dropping one byte would leave half a letter; both
  // must go, and the result is one byte shorter than the limit.
  const std::string value = std::string(mdns::max_record_line - 2 - head.size(), 'v') + "\u00e9";
  const auto lines = lines_of(txt(DnsSection::additional, "n.", {{"k", value}}));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], head + std::string(mdns::max_record_line - 2 - head.size(), 'v') + "\n");
}

const std::string one = "one._netaudio-cmc._udp.local.";
const std::string two = "two._netaudio-cmc._udp.local.";

// Works on a copy, so any record from the helpers above can be turned into a goodbye with a TTL of
// zero.
DnsRecord with_ttl(DnsRecord record, std::uint32_t ttl) {
  record.ttl = ttl;
  return record;
}

// Records reach the collector through record_events(), so these tests cover the written events and
// their reading together. The sender is a parameter because the collector keeps what different
// senders say about the same instance apart.
class Collector : public ::testing::Test {
 protected:
  void feed(const DnsRecord& record, const std::string& from = sender_address) {
    for (const auto& e : mdns::record_events(from + ":5353", from, record)) collector.handle(e);
  }
  // The device and another service of the same responder, as zeroconf puts them in one datagram:
  // both PTR answers first, then the additional records of each.
  void feed_two_services(const std::string& from = sender_address) {
    feed(ptr(DnsSection::answer, one), from);
    feed(ptr(DnsSection::answer, two), from);
    feed(srv(DnsSection::additional, one, "one.local."), from);
    feed(txt(DnsSection::additional, one, {{"mf", "Korvex"}, {"model", "DX200"}}), from);
    feed(srv(DnsSection::additional, two, "two.local."), from);
    feed(txt(DnsSection::additional, two, {{"mf", "Other"}}), from);
  }
  // Stands before the collector, which writes to it: members are built in the order of their
  // declaration and destroyed in reverse.
  std::ostringstream echo;
  // The type lacks its trailing dot here while the PTR records carry it; the collector has to
  // treat both spellings as one type.
  mdns::MdnsCollector collector{echo, "_netaudio-cmc._udp.local"};
};

// When the SRV of "one" arrives, the latest PTR is that of "two". A collector that simply added
// data to the last answered instance would give the host to the wrong service.
TEST_F(Collector, SrvAndTxtBelongToTheInstanceTheyNameNotToTheLastPtr) {
  feed_two_services();
  // Names ignore case; a newer TXT record replaces the older whole.
  feed(txt(DnsSection::additional, "ONE._netaudio-cmc._UDP.local.",
           {{"mf", "Korvex"}, {"model", "DX200"}, {"flag", std::nullopt}}));

  const auto services = collector.services();
  // Still two: the TXT record in other letter case has updated the first service and not made a
  // third. Services are listed in the order in which they were answered.
  ASSERT_EQ(services.size(), 2u);
  EXPECT_EQ(services[0].address, "10.213.7.1");
  EXPECT_EQ(services[0].host, "one.local.");
  // A key without a value is kept with an empty string, so it can be told from a key that is
  // absent.
  EXPECT_EQ(services[0].txt, (std::map<std::string, std::string>{{"flag", ""}, {"mf", "Korvex"}, {"model", "DX200"}}));
  EXPECT_EQ(services[1].host, "two.local.");
  EXPECT_EQ(services[1].txt, (std::map<std::string, std::string>{{"mf", "Other"}}));
}

// Only a PTR in the answer section makes a service. Everything else needs such a PTR from the same
// sender for the same instance, or it leaves the result unchanged.
TEST_F(Collector, RecordsOfAnotherSenderOrOfNoAnsweredInstanceAreOnlyEchoed) {
  feed(ptr(DnsSection::additional, one));  // PTR outside the answer section
  EXPECT_TRUE(collector.services().empty());

  feed(ptr(DnsSection::answer, one));
  feed(srv(DnsSection::additional, one, "one.local."));
  feed(txt(DnsSection::additional, one, {{"mf", "Korvex"}}));
  feed(srv(DnsSection::additional, one, "evil.local."), "10.213.8.1");  // a second host speaks for it
  feed(txt(DnsSection::additional, one, {{"mf", "Evil"}}), "10.213.8.1");
  feed(srv(DnsSection::additional, two, "two.local."));  // an instance nobody answered
  feed(txt(DnsSection::additional, two, {{"mf", "Korvex"}}));

  const auto services = collector.services();
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0].address, "10.213.7.1");
  EXPECT_EQ(services[0].host, "one.local.");
  EXPECT_EQ(services[0].txt, (std::map<std::string, std::string>{{"mf", "Korvex"}}));
  // Refused records still appear in the echo, so the output shows who tried to speak for an
  // instance.
  EXPECT_NE(echo.str().find("MDNS_LIBRARY: 10.213.8.1:5353 : additional " + one + " SRV evil.local. priority 0 weight 5 port 4440\n"),
            std::string::npos);
}

// The TXT arrives before the collector knows the instance, so it has to be held until the PTR
// comes. The section matters for the PTR only, not for SRV and TXT.
TEST_F(Collector, SrvAndTxtJoinTheirInstanceFromAnySectionBeforeOrAfterItsPtr) {
  feed(txt(DnsSection::authority, one, {{"mf", "Korvex"}}));
  feed(ptr(DnsSection::answer, one));
  feed(srv(DnsSection::answer, one, "one.local."));
  const auto services = collector.services();
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0].host, "one.local.");
  EXPECT_EQ(services[0].txt, (std::map<std::string, std::string>{{"mf", "Korvex"}}));
}

// Keys are folded to lower case before they are compared, so "Model" and "model" are one key and
// the first value stays. This holds within one record; a later TXT record replaces the earlier one
// as a whole.
TEST_F(Collector, TxtKeysIgnoreCaseAndTheFirstOfARepeatedKeyCounts) {
  feed(ptr(DnsSection::answer, one));
  feed(txt(DnsSection::additional, one, {{"MF", "Korvex"}, {"Model", "DX200"}, {"model", "EVIL"}, {"mf", "Evil"}}));
  EXPECT_EQ(collector.services().at(0).txt, (std::map<std::string, std::string>{{"mf", "Korvex"}, {"model", "DX200"}}));
}

struct GoodbyeCase {
  const char* name;
  DnsRecord goodbye;
};

void PrintTo(const GoodbyeCase& c, std::ostream* os) { *os << c.name; }

class CollectorGoodbye : public Collector, public ::testing::WithParamInterface<GoodbyeCase> {};

// A zero TTL on any one of the three records is enough to withdraw the service. When announced
// again, it counts as new and goes to the end, which is why "one.local." is found at index 1 and
// no longer at index 0.
TEST_P(CollectorGoodbye, WithdrawsItsInstanceUntilAnnouncedAgain) {
  feed_two_services();
  feed(GetParam().goodbye);
  auto services = collector.services();
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0].host, "two.local.");

  feed(ptr(DnsSection::answer, one));
  feed(srv(DnsSection::additional, one, "one.local."));
  services = collector.services();
  ASSERT_EQ(services.size(), 2u);
  EXPECT_EQ(services[1].host, "one.local.");
}

INSTANTIATE_TEST_SUITE_P(
    Records, CollectorGoodbye,
    ::testing::Values(GoodbyeCase{"Ptr", with_ttl(ptr(DnsSection::answer, one), 0)},
                      GoodbyeCase{"Srv", with_ttl(srv(DnsSection::additional, one, "one.local."), 0)},
                      GoodbyeCase{"Txt", with_ttl(txt(DnsSection::additional, one, {{"mf", "Korvex"}}), 0)}),
    [](const ::testing::TestParamInfo<GoodbyeCase>& info) { return std::string(info.param.name); });

// A goodbye counts only for the sender's own announcement; otherwise any host on the network could
// make a module disappear from the result.
TEST_F(Collector, GoodbyeFromAnotherSenderChangesNothing) {
  feed_two_services();
  feed(with_ttl(ptr(DnsSection::answer, one), 0), "10.213.8.1");
  feed(with_ttl(srv(DnsSection::additional, one, "one.local."), 0), "10.213.8.1");
  EXPECT_EQ(collector.services().size(), 2u);
}

// Comparing the whole list checks two things: the repeated answer adds no duplicate, and it does
// not move a service to another place.
TEST_F(Collector, OneInstanceAnsweredAgainBySameSenderIsOneService) {
  feed_two_services();
  feed_two_services();  // the same answer once more (two queries, two answers)
  std::vector<std::string> hosts;
  for (const auto& s : collector.services()) hosts.push_back(s.host);
  EXPECT_EQ(hosts, (std::vector<std::string>{"one.local.", "two.local."}));
}

// The record type follows from the text: only an IPv6 address contains a colon.
DnsRecord address_record(const std::string& host, const std::string& address) {
  DnsRecord r;
  r.section = DnsSection::additional;
  r.name = host;
  r.type = address.find(':') == std::string::npos ? mdns::dns_type_a : mdns::dns_type_aaaa;
  r.ttl = 120;
  r.address = address;
  return r;
}

// One answer of instance "one" from a sender: PTR, SRV with the host, TXT, and the host's
// addresses as that sender gives them.
struct Answer {
  // May carry an interface after the percent sign, while the addresses below come from DNS
  // records, which have no room for one.
  std::string sender;
  std::string host;
  std::vector<std::string> host_addresses;
};

struct SameInstanceCase {
  const char* name;
  std::vector<Answer> answers;
  // In the order of the answers that led to them. An entry shows true when no IPv4 address is
  // known for the host.
  std::vector<std::pair<std::string, bool>> expected;  // address and ipv6_only of each service
};

void PrintTo(const SameInstanceCase& c, std::ostream* os) { *os << c.name; }

class CollectorSameInstance : public Collector, public ::testing::WithParamInterface<SameInstanceCase> {};

// Two senders are joined only if they name the same host and each lists the address of the other.
// One-sided claims are not enough, because anybody can name a foreign address in his own records.
TEST_P(CollectorSameInstance, IsOneServiceOnlyWhenBothSendersConfirmOneHost) {
  for (const Answer& answer : GetParam().answers) {
    feed(ptr(DnsSection::answer, one), answer.sender);
    feed(srv(DnsSection::additional, one, answer.host), answer.sender);
    feed(txt(DnsSection::additional, one, {{"mf", "Korvex"}}), answer.sender);
    // Fed after the SRV record, so the host is already known when its addresses arrive, and from
    // the same sender, because it is that sender's own statement that counts.
    for (const auto& address : answer.host_addresses) feed(address_record(answer.host, address), answer.sender);
  }
  std::vector<std::pair<std::string, bool>> seen;
  for (const auto& s : collector.services()) seen.emplace_back(s.address, s.ipv6_only);
  EXPECT_EQ(seen, GetParam().expected);
}

const std::string module_v4 = "10.213.7.1";
const std::string module_v6 = "fe80::1";
const std::string module_v6_scoped = "fe80::1%kq1";

// In the first case "fe80::1%kq1" must be recognised as the listed "fe80::1", so the interface is
// left out of the comparison. The spoofer names the module's address, but the module does not name
// his, so both stay. A lone IPv6 sender whose host lists an IPv4 address is reported with that
// one. Without one, the IPv6 address keeps its interface, since a link-local address cannot be
// reached without it.
INSTANTIATE_TEST_SUITE_P(
    Senders, CollectorSameInstance,
    ::testing::Values(
        SameInstanceCase{"DualStackIpv6First",
                         {{module_v6_scoped, "one.local.", {module_v4, module_v6}}, {module_v4, "one.local.", {module_v4, module_v6}}},
                         {{module_v4, false}}},
        SameInstanceCase{"SpooferNamingBothAddresses",
                         {{"10.213.8.1", "one.local.", {module_v4, "10.213.8.1"}}, {module_v4, "one.local.", {module_v4}}},
                         {{"10.213.8.1", false}, {module_v4, false}}},
        SameInstanceCase{"SecondHostOfOtherName",
                         {{module_v4, "one.local.", {module_v4}}, {"10.213.9.1", "other.local.", {"10.213.9.1"}}},
                         {{module_v4, false}, {"10.213.9.1", false}}},
        SameInstanceCase{"Ipv6SenderWhoseHostHasIpv4", {{module_v6_scoped, "one.local.", {module_v4, module_v6}}}, {{module_v4, false}}},
        SameInstanceCase{"Ipv6Only", {{module_v6_scoped, "one.local.", {module_v6}}}, {{module_v6_scoped, true}}}),
    [](const ::testing::TestParamInfo<SameInstanceCase>& info) { return std::string(info.param.name); });

std::string instance_of(int i) { return fmt::format("s{}._netaudio-cmc._udp.local.", i); }

// Both floods exceed their limits, 300 instances and 200 keys. What comes first is kept and the
// excess is dropped: instance 0 is still at the front when its TXT arrives.
TEST_F(Collector, KeepsAtMost256ServicesAnd128TxtKeysEach) {
  for (int i = 0; i < 300; ++i) feed(ptr(DnsSection::answer, instance_of(i)));
  std::vector<mdns::TxtEntry> many;
  for (int i = 0; i < 200; ++i) many.push_back({fmt::format("k{}", i), "v"});
  feed(txt(DnsSection::additional, instance_of(0), many));
  const auto services = collector.services();
  ASSERT_EQ(services.size(), mdns::max_services);
  EXPECT_EQ(services[0].txt.size(), mdns::max_txt_keys);

  // Leaves 255 services, so instance 300 now fits and brings the number back to the limit. It
  // receives an SRV record so that its host identifies it at the end of the list.
  feed(with_ttl(ptr(DnsSection::answer, instance_of(0)), 0));  // a goodbye makes room again
  feed(ptr(DnsSection::answer, instance_of(300)));
  feed(srv(DnsSection::additional, instance_of(300), "s300.local."));
  EXPECT_EQ(collector.services().size(), mdns::max_services);
  EXPECT_EQ(collector.services().back().host, "s300.local.");
}

// A collector that keeps only Korvex modules.
class FilteringCollector : public Collector {
 protected:
  // Shares the echo stream with the collector of the base class, which these tests leave unused.
  // With a filter, an instance can be judged only once its TXT has arrived; until then it has to
  // wait.
  mdns::MdnsCollector korvex{echo, "_netaudio-cmc._udp.local.", mdns::CompiledTxtFilter(TxtFilter{{"mf", "Korvex"}})};
  // Needed beside feed(), which hands its events to the unfiltered collector.
  void feed_korvex(const DnsRecord& record) {
    for (const auto& e : mdns::record_events(sender, sender_address, record)) korvex.handle(e);
  }
};

// Each of the 2000 instances is refused as soon as its TXT shows another maker. If they took up
// places, the limit would be reached long before the one wanted module answers.
TEST_F(FilteringCollector, UnrelatedServicesDoNotCountTowardsTheCap) {
  for (int i = 0; i < 2000; ++i) {
    feed_korvex(ptr(DnsSection::answer, instance_of(i)));
    feed_korvex(txt(DnsSection::additional, instance_of(i), {{"mf", "Other"}}));
  }
  feed_korvex(ptr(DnsSection::answer, one));
  feed_korvex(txt(DnsSection::additional, one, {{"mf", "Korvex"}}));
  const auto services = korvex.services();
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0].txt.at("mf"), "Korvex");
}

TEST_F(FilteringCollector, InstancesWaitingForTheirTxtAreForgottenOldestFirstBeyondTheLimit) {
  // The loop includes max_pending itself, so one instance more than the limit is waiting and
  // exactly one, instance 0, has to give way.
  for (std::size_t i = 0; i <= mdns::max_pending; ++i) feed_korvex(ptr(DnsSection::answer, instance_of(static_cast<int>(i))));
  const std::string oldest = instance_of(0);
  const std::string newest = instance_of(static_cast<int>(mdns::max_pending));
  // A matching TXT no longer helps here: the PTR of this instance has been forgotten, and without
  // a PTR there is no service.
  feed_korvex(txt(DnsSection::additional, oldest, {{"mf", "Korvex"}}));
  feed_korvex(txt(DnsSection::additional, newest, {{"mf", "Korvex"}}));
  feed_korvex(srv(DnsSection::additional, newest, "newest.local."));
  const auto services = korvex.services();
  ASSERT_EQ(services.size(), 1u) << "the oldest waiting instance is forgotten";
  EXPECT_EQ(services[0].host, "newest.local.");
}

// The space in the instance name "My Studio" must not cut it, or SRV and TXT would not find their
// service; only host and values end at white space. The accented value has 254 + 2 = 256 bytes, so
// keeping 255 would split the last letter and it is dropped whole.
TEST_F(Collector, KeepsTextUpToFirstWhiteSpaceAndAtMost255BytesOfWholeCharacters) {
  const std::string instance = "My Studio._netaudio-cmc._udp.local.";
  feed(ptr(DnsSection::answer, instance));
  feed(srv(DnsSection::additional, instance, "host.local. trailing"));
  feed(txt(DnsSection::additional, instance,
           {{"model", "DX 200 mk2"}, {"long", std::string(300, 'v')}, {"accent", std::string(254, 'v') + "\u00e9"}}));
  const auto service = collector.services().at(0);
  EXPECT_EQ(service.host, "host.local.");
  EXPECT_EQ(service.txt.at("model"), "DX");
  EXPECT_EQ(service.txt.at("long"), std::string(255, 'v'));
  EXPECT_EQ(service.txt.at("accent"), std::string(254, 'v'));
}

// Notices that belong to no record are echoed as well, and each line gets the prefix once.
TEST_F(Collector, EchoesEveryLineWithPrefix) {
  collector.handle(mdns::notice_event(mdns::text_reading));
  feed(ptr(DnsSection::answer, "one."));
  EXPECT_EQ(echo.str(),
            "MDNS_LIBRARY: Reading mDNS query replies\n"
            "MDNS_LIBRARY: 10.213.7.1:5353 : answer _netaudio-cmc._udp.local. PTR one. rclass 0x1 ttl 4500 length 14\n");
}

struct FilterCase {
  const char* name;
  TxtFilter filter;
  std::map<std::string, std::string> txt;
  bool passes;
};

void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

class TxtFilterCase : public ::testing::TestWithParam<FilterCase> {};

// The service is built directly, without a collector, so the value reaches the filter uncut; the
// case with 300 characters relies on that.
TEST_P(TxtFilterCase, MatchesWholeValueOfEveryFilteredKey) {
  MdnsService service{"10.213.7.1", "dev.local.", GetParam().txt, false};
  EXPECT_EQ(mdns::CompiledTxtFilter(GetParam().filter).passes(service), GetParam().passes);
}

// Patterns must cover the whole value, so "Korvex" refuses "KorvexPro" and "DX.*" refuses
// "ADX200". Values are compared with regard to case, unlike keys. In the last case, a{255} could
// not cover all 300 characters; it passes because only the first 255 are matched.
INSTANTIATE_TEST_SUITE_P(
    Filter, TxtFilterCase,
    ::testing::Values(FilterCase{"ExactValue", {{"mf", "Korvex"}}, {{"mf", "Korvex"}}, true},
                      FilterCase{"LongerValue", {{"mf", "Korvex"}}, {{"mf", "KorvexPro"}}, false},
                      FilterCase{"OtherCase", {{"mf", "Korvex"}}, {{"mf", "korvex"}}, false},
                      FilterCase{"MissingKey", {{"mf", "Korvex"}}, {{"model", "Korvex"}}, false},
                      FilterCase{"PrefixPattern", {{"model", "DX.*"}}, {{"model", "DX200"}}, true},
                      FilterCase{"PrefixStandingLater", {{"model", "DX.*"}}, {{"model", "ADX200"}}, false},
                      FilterCase{"EveryKeyMustMatch", {{"mf", "Korvex"}, {"model", "DX.*"}}, {{"mf", "Korvex"}, {"model", "X"}}, false},
                      FilterCase{"EmptyFilterKeepsAll", {}, {}, true},
                      FilterCase{"ValueIsMatchedOnItsFirst255Characters", {{"id", "a{255}"}}, {{"id", std::string(300, 'a')}}, true}),
    [](const ::testing::TestParamInfo<FilterCase>& info) { return std::string(info.param.name); });

// The open bracket makes the pattern invalid. The error must come from the constructor, before any
// service is looked at, so a faulty document is reported even on an empty network.
TEST(TxtFilter, PatternThatDoesNotCompileGivesClearError) {
  try {
    mdns::CompiledTxtFilter filter(TxtFilter{{"model", "DX(200"}});
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    // The type of the exception alone would prove little, since std::regex_error is a
    // runtime_error too. The text must begin with the known message and name both the key and the
    // pattern, so that the faulty entry can be found.
    const std::string text = error.what();
    EXPECT_EQ(text.rfind(mdns::text_bad_pattern, 0), 0u) << text;
    EXPECT_NE(text.find("\"model\""), std::string::npos) << text;
    EXPECT_NE(text.find("DX(200"), std::string::npos) << text;
  }
}

// The refused service stands between the two that pass, so the test would notice both a wrong
// selection and a changed order.
TEST(TxtFilter, KeepsPassingServicesInOrder) {
  const std::vector<MdnsService> services = {
      {"10.213.7.1", "a.", {{"mf", "Korvex"}}}, {"10.213.8.1", "b.", {{"mf", "Other"}}}, {"10.213.9.1", "c.", {{"mf", "Korvex"}}}};
  const auto kept = mdns::CompiledTxtFilter(TxtFilter{{"mf", "Korvex"}}).select(services);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].host, "a.");
  EXPECT_EQ(kept[1].host, "c.");
}

}  // namespace
