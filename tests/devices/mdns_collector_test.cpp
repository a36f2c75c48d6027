// The engine's event lines, the collector that builds services from them, and the TXT filter.
#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "devices/mdns_collector.hpp"
#include "devices/mdns_events.hpp"
#include "devices/mdns_txt_filter.hpp"

namespace {

using mdns::DnsRecord;
using mdns::DnsSection;

// The sender with its port begins each event line, while the bare address is what a service keeps.
const std::string sender = "10.213.7.1:5353";
const std::string sender_address = "10.213.7.1";

// The length is a fixed number that does not follow from the instance name; the expected lines
// show it as given.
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

// TTL and data length stay at their defaults because an SRV line does not show them. Weight and
// port differ from priority, so swapped numbers would be noticed.
DnsRecord srv(DnsSection section, const std::string& instance, const std::string& host) {
  DnsRecord r;
  r.section = section;
  r.name = instance;
  r.type = mdns::dns_type_srv;
  r.rclass = 0x8001;
  r.priority = 0;
  r.weight = 5;
  r.port = 4440;
  r.target = host;
  return r;
}

// An entry without a value (nullopt) is a key that came without "=", which is not the same as a
// key with empty text.
DnsRecord txt(DnsSection section, const std::string& instance, std::vector<mdns::TxtEntry> entries) {
  DnsRecord r;
  r.section = section;
  r.name = instance;
  r.type = mdns::dns_type_txt;
  r.txt = std::move(entries);
  return r;
}

// Gives one line for each event. A TXT record makes one event per entry, so two entries give two
// lines.
std::vector<std::string> lines_of(const DnsRecord& record) {
  std::vector<std::string> lines;
  for (const auto& e : mdns::record_events(sender, sender_address, record)) lines.push_back(e.line);
  return lines;
}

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
  // A type without a line format of its own: it is written as a number, with class, TTL and length
  // in place of the data.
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
  // The flag asks for the IPv6 form, where brackets keep the colons of the address apart from the
  // one before the port.
  EXPECT_EQ(mdns::sender_text("fe80::1%veth0", "5353", true), "[fe80::1%veth0]:5353");
  EXPECT_EQ(mdns::opened_line(1), "Opened 1 sockets for mDNS query\n");
}

// Name, key and value alone come to 251 + 255 + 600 = 1106 characters. The limit includes the line
// end, so the text is cut one character earlier to leave room for it.
TEST(MdnsEventLines, OverlongLineIsCutButKeepsItsLineEnd) {
  const auto lines = lines_of(txt(DnsSection::additional, std::string(250, 'n') + ".",
                                  {{std::string(255, 'k'), std::string(600, 'v')}}));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].size(), mdns::max_record_line);
  EXPECT_EQ(lines[0].back(), '\n');
}

// Feeds records through record_events into the collector, so these tests cover both halves
// together. The stream is declared before the collector, which needs it at construction.
class Collector : public ::testing::Test {
 protected:
  void feed(const DnsRecord& record, const std::string& from = sender_address) {
    for (const auto& e : mdns::record_events(from + ":5353", from, record)) collector.handle(e);
  }
  std::ostringstream echo;
  mdns::MdnsCollector collector{echo};
};

// A PTR in the answer section opens a service, and the SRV and TXT records after it go to the
// service opened last, whatever name they carry.
TEST_F(Collector, PtrAnswerStartsServiceAndFollowingAdditionalRecordsAttachToIt) {
  feed(ptr(DnsSection::answer, "one._netaudio-cmc._udp.local."), "10.213.7.1");
  feed(srv(DnsSection::additional, "one._netaudio-cmc._udp.local.", "one.local."));
  // The key "mf" comes twice and the later value wins; "flag" has no value and is stored with
  // empty text.
  feed(txt(DnsSection::additional, "one.", {{"mf", "Korvex"}, {"flag", std::nullopt}, {"mf", "Later"}}));
  feed(ptr(DnsSection::answer, "two._netaudio-cmc._udp.local."), "10.213.8.1");
  // Attached by position: this SRV names "one" but follows the PTR of "two".
  feed(srv(DnsSection::additional, "one._netaudio-cmc._udp.local.", "two.local."));

  const auto& services = collector.services();
  ASSERT_EQ(services.size(), 2u);
  EXPECT_EQ(services[0].address, "10.213.7.1");
  EXPECT_EQ(services[0].host, "one.local.");
  EXPECT_EQ(services[0].txt, (std::map<std::string, std::string>{{"flag", ""}, {"mf", "Later"}}));
  EXPECT_EQ(services[1].address, "10.213.8.1");
  EXPECT_EQ(services[1].host, "two.local.");
  EXPECT_TRUE(services[1].txt.empty());
}

// The first three records find no open service, and a PTR among the additional records does not
// open one. After a real PTR answer, an SRV in the answer section and a TXT in the authority
// section are still not attached.
TEST_F(Collector, RecordsOutsideTheirSectionsOrBeforeAnyServiceAreOnlyEchoed) {
  feed(srv(DnsSection::additional, "x.", "early.local."));
  feed(txt(DnsSection::additional, "x.", {{"mf", "Early"}}));
  feed(ptr(DnsSection::additional, "x._netaudio-cmc._udp.local."));
  EXPECT_TRUE(collector.services().empty());

  feed(ptr(DnsSection::answer, "x._netaudio-cmc._udp.local."));
  feed(srv(DnsSection::answer, "x.", "answer.local."));
  feed(txt(DnsSection::authority, "x.", {{"mf", "Authority"}}));
  ASSERT_EQ(collector.services().size(), 1u);
  EXPECT_EQ(collector.services()[0].host, "");
  EXPECT_TRUE(collector.services()[0].txt.empty());
  // A record that no service takes is nevertheless echoed in full.
  EXPECT_NE(echo.str().find("MDNS_LIBRARY: 10.213.7.1:5353 : additional x. SRV early.local. priority 0 weight 5 port 4440\n"),
            std::string::npos);
}

// White space ends a stored text, so "DX 200 mk2" is kept as "DX", and a value of 300 characters
// is kept as its first 255. The space in the instance name does not stop the PTR from opening a
// service.
TEST_F(Collector, KeepsTextUpToFirstWhiteSpaceAndAtMost255Characters) {
  feed(ptr(DnsSection::answer, "My Studio._netaudio-cmc._udp.local."));
  feed(srv(DnsSection::additional, "My Studio._netaudio-cmc._udp.local.", "host.local. trailing"));
  feed(txt(DnsSection::additional, "My Studio.", {{"model", "DX 200 mk2"}, {"long", std::string(300, 'v')}}));
  const auto& service = collector.services().at(0);
  EXPECT_EQ(service.host, "host.local.");
  EXPECT_EQ(service.txt.at("model"), "DX");
  EXPECT_EQ(service.txt.at("long"), std::string(255, 'v'));
}

TEST_F(Collector, EchoesEveryLineWithPrefix) {
  collector.handle(mdns::notice_event(mdns::text_reading));
  feed(ptr(DnsSection::answer, "one."));
  // The comparison is exact: the prefix is put before each line, and the line's own line end is
  // the only one.
  EXPECT_EQ(echo.str(),
            "MDNS_LIBRARY: Reading mDNS query replies\n"
            "MDNS_LIBRARY: 10.213.7.1:5353 : answer _netaudio-cmc._udp.local. PTR one. rclass 0x1 ttl 4500 length 14\n");
}

// The filter maps a key to a pattern; txt holds what the service announced.
struct FilterCase {
  const char* name;
  TxtFilter filter;
  std::map<std::string, std::string> txt;
  bool passes;
};

// The case as gtest shows it in test output.
void PrintTo(const FilterCase& c, std::ostream* out) {
  *out << c.name;
}

class TxtFilterCase : public ::testing::TestWithParam<FilterCase> {};

TEST_P(TxtFilterCase, MatchesWholeValueOfEveryFilteredKey) {
  // Address and host are arbitrary, as the outcome depends on the TXT entries alone.
  MdnsService service{"10.213.7.1", "dev.local.", GetParam().txt};
  EXPECT_EQ(mdns::CompiledTxtFilter(GetParam().filter).passes(service), GetParam().passes);
}

// A pattern must cover the whole value: "Korvex" refuses "KorvexPro", and "DX.*" refuses "ADX200".
// A filtered key that the service lacks counts as a failure. In the last case a{255} can match 300
// letters only because the value is first cut to 255.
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

TEST(TxtFilter, PatternThatDoesNotCompileGivesClearError) {
  try {
    // Building the filter is enough to raise the error, before any service is tested. The message
    // must name both the key and the pattern, so that the user can find the faulty entry.
    mdns::CompiledTxtFilter filter(TxtFilter{{"model", "DX(200"}});
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    const std::string text = error.what();
    EXPECT_EQ(text.rfind(mdns::text_bad_pattern, 0), 0u) << text;
    EXPECT_NE(text.find("\"model\""), std::string::npos) << text;
    EXPECT_NE(text.find("DX(200"), std::string::npos) << text;
  }
}

// The service in the middle fails, so the result shows that the gap closes and that a. still comes
// before c.
TEST(TxtFilter, KeepsPassingServicesInOrder) {
  const std::vector<MdnsService> services = {
      {"10.213.7.1", "a.", {{"mf", "Korvex"}}}, {"10.213.8.1", "b.", {{"mf", "Other"}}}, {"10.213.9.1", "c.", {{"mf", "Korvex"}}}};
  const auto kept = mdns::CompiledTxtFilter(TxtFilter{{"mf", "Korvex"}}).select(services);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].host, "a.");
  EXPECT_EQ(kept[1].host, "c.");
}

}  // namespace
