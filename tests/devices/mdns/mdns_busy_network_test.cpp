// Discovery on hostile and busy networks: spoofers, routed answers, floods of unrelated services,
// large TXT records, records spread over sections and datagrams, dual-stack and IPv6-only modules,
// and many addresses on one link. Every network is made of namespaces the test creates.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/config_document.hpp"
#include "devices/mdns/mdns.hpp"
#include "devices/mdns/mdns_query_engine.hpp"
#include "devices/mdns/net_discovery.hpp"
#include "tests/devices/mdns/mdns_scripted_peer.hpp"
#include "tests/devices/mdns/mdns_test_network.hpp"

namespace {

using namespace mdns_test;
using nlohmann::json;
using std::chrono::milliseconds;

// Written without the trailing dot, while the records on the wire and discovery_entry() use one.
// Searches through this constant therefore also need the two spellings to count as the same type.
constexpr const char* type_text = "_netaudio-cmc._udp.local";
// Lies outside the 10.213.7.x range of the first link, so an answer sent from here cannot pass for
// one from a direct neighbour.
constexpr const char* routed_address = "10.213.99.1";

// Filters only on the maker. The model pattern comes from dx200_catalogue(), whose connection has
// the same id "net-discovery"; the tests need both to end up with a "DX200" record. The timeout is
// a string here, not a number.
json discovery_entry() {
  return {{"id", "net-discovery"},
          {"type", "mdns"},
          {"hint", "Searching the network"},
          {"params", {{"SRV", "_netaudio-cmc._udp.local."}, {"TXT", {{"mf", "Korvex"}}}, {"timeout", "1200"}}}};
}

// A catalogue with one device. The TXT value is a pattern for the whole model text, so "DX2.*"
// takes "DX200" but would not take "ADX200".
ConfigDocument dx200_catalogue() {
  ConfigDocument config;
  config.load({{"devices",
                {{"DX200", {{"connections", json::array({{{"id", "net-discovery"}, {"params", {{"TXT", {{"model", "DX2.*"}}}}}}})}}}}}},
              2);
  return config;
}

// Ten services of one responder per datagram, as a busy responder packs them.
std::vector<ScriptStep> junk_services(int count) {
  std::vector<ScriptStep> steps;
  // The inner loop also stops at count, so the last datagram may hold fewer than ten services: a
  // count of 25 gives datagrams of 10, 10 and 5, and 300 gives 30 full ones.
  for (int first = 0; first < count; first += 10) {
    std::vector<Bytes> answers;
    std::vector<Bytes> additionals;
    for (int i = first; i < first + 10 && i < count; ++i) {
      const std::string instance = fmt::format("junk {}", i);
      answers.push_back(ptr_record(instance));
      additionals.push_back(srv_record(instance, fmt::format("junk-{}.local.", i)));
      // The model matches the device that is searched for and only the maker differs, so these
      // services are turned away by the "mf" filter alone.
      additionals.push_back(txt_record(instance, {"mf=Other", "model=DX200"}));
    }
    steps.push_back({milliseconds(2), response(answers, additionals)});
  }
  return steps;
}

Bytes device(const std::string& instance, const std::string& host, std::initializer_list<std::string> txt) {
  return response({ptr_record(instance)}, {srv_record(instance, host), txt_record(instance, txt), a_record(host, "10.213.7.1")});
}

// One run of the scripted peer: what it sends, what the search filters on and what must come out.
// The expected services are keyed by host, so services that a case wants to tell apart need
// different host names.
struct ScriptCase {
  const char* name;
  std::vector<ScriptStep> steps;
  TxtFilter filter;
  std::map<std::string, std::map<std::string, std::string>> expected;  // host -> TXT of each service found
};

// GoogleTest finds this overload through the argument's namespace and uses it in its messages.
// Without it, a struct that has no stream operator is printed as raw bytes.
void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.name; }

// Takes the list by value and returns it extended, so that a generated flood and the step after it
// fit into one initializer of the table below.
std::vector<ScriptStep> then(std::vector<ScriptStep> steps, ScriptStep last) {
  steps.push_back(std::move(last));
  return steps;
}

// Has to stay above script_cases: both are built at program start, in the order they stand in the
// file, and the table copies this map.
const std::map<std::string, std::string> korvex_dx200{{"mf", "Korvex"}, {"model", "DX200"}};

// Where a case has an empty filter, the unwanted service would pass it, so its absence shows that
// the search itself refused the records. The "real" device that follows shows that the search went
// on listening after the refusal. In the routed case the two extra fields give the port and
// address the datagram is sent from. In the oversized case the padding record alone has 9000 bytes
// of data, so with its neighbours the datagram must exceed that limit, and even the valid records
// in front of the padding may not be used.
const ScriptCase script_cases[] = {
    {"JunkServicesBeforeTheDeviceDoNotHideIt",
     then(junk_services(300), {milliseconds(5), device("dev", "dev.local.", {"mf=Korvex", "model=DX200"})}),
     {{"mf", "Korvex"}},
     {{"dev.local.", korvex_dx200}}},
    {"SrvAndTxtInTheAnswerSectionOfALaterDatagramJoinTheirPtr",
     {{milliseconds(0), response({ptr_record("dev")})},
      {milliseconds(150), response({srv_record("dev", "dev.local."), txt_record("dev", {"mf=Korvex", "model=DX200"})})}},
     {{"mf", "Korvex"}},
     {{"dev.local.", korvex_dx200}}},
    {"TxtBeforeItsPtrJoinsToo",
     {{milliseconds(0), response({txt_record("dev", {"mf=Korvex", "model=DX200"})}, {srv_record("dev", "dev.local.")})},
      {milliseconds(150), response({ptr_record("dev")})}},
     {{"mf", "Korvex"}},
     {{"dev.local.", korvex_dx200}}},
    {"KeysInAnyCaseAndTheFirstOfARepeatedKeyCounts",
     {{milliseconds(0), device("dev", "dev.local.", {"MF=Korvex", "Model=DX200", "model=EVIL", "mf=Evil"})}},
     {{"mf", "Korvex"}},
     {{"dev.local.", korvex_dx200}}},
    {"PtrOwnedByAnotherTypeIsIgnored",
     {{milliseconds(0), response({ptr_record("dev", "_other._udp.local.")},
                                 {srv_record("dev", "dev.local."), txt_record("dev", {"mf=Korvex"})})},
      {milliseconds(5), device("real", "real.local.", {"mf=Korvex"})}},
     {},
     {{"real.local.", {{"mf", "Korvex"}}}}},
    {"SrvTargetRootIsNoDevice",
     {{milliseconds(0), device("gone", ".", {"mf=Korvex"})}, {milliseconds(5), device("real", "real.local.", {"mf=Korvex"})}},
     {},
     {{"real.local.", {{"mf", "Korvex"}}}}},
    {"AnswerFromARoutedSourceIsDropped",
     {{milliseconds(0), device("routed", "routed.local.", {"mf=Korvex"}), mdns_port, routed_address},
      {milliseconds(5), device("real", "real.local.", {"mf=Korvex"})}},
     {},
     {{"real.local.", {{"mf", "Korvex"}}}}},
    {"AnswerLongerThan9000BytesIsDroppedWhole",
     {{milliseconds(0),
       response({ptr_record("big")}, {srv_record("big", "big.local."), txt_record("big", {"mf=Korvex"}),
                                      record(labels("pad.local."), 99, 1, 120, Bytes(9000, 0xAB))})},
      {milliseconds(5), device("real", "real.local.", {"mf=Korvex"})}},
     {},
     {{"real.local.", {{"mf", "Korvex"}}}}},
};

// One raw peer on a link; a second address of the peer lies behind it, routed.
class ScriptedNetwork : public MdnsNetworkTest, public ::testing::WithParamInterface<ScriptCase> {
 protected:
  // The base class goes first, because the commands below need its m_network. A skip raised there
  // only leaves the base function, so without the IsSkipped() check this one would carry on with a
  // network that may not exist.
  void SetUp() override {
    MdnsNetworkTest::SetUp();
    if (IsSkipped()) return;
    // The peer must own the address to be able to send from it. On loopback with /32 it belongs to
    // no link.
    ip({"-n", m_network->peer_namespace(0), "addr", "add", std::string(routed_address) + "/32", "dev", "lo"});
    // The query side reaches the address only with the peer as gateway, which makes it a routed
    // source and not a neighbour.
    ip({"-n", m_network->query_namespace(), "route", "add", std::string(routed_address) + "/32", "via",
        test_support::NetnsNetwork::peer_address(0)});
  }
};

// The peer must be listening before the search starts, or the question could go out unheard; hence
// the assertion ahead of the query. The wait of 600 leaves room for the latest scripted step, at
// 150 ms.
TEST_P(ScriptedNetwork, FindsWhatTheRecordsSay) {
  ScriptedPeer peer(m_network->peer_namespace(0), test_support::NetnsNetwork::peer_address(0), GetParam().steps);
  ASSERT_TRUE(peer.listening());
  const auto services = in_query_namespace([] { return mdns_discover(type_text, GetParam().filter, 600); });
  // Collected into a map, so that the comparison does not depend on the order in which services
  // were found.
  std::map<std::string, std::map<std::string, std::string>> found;
  for (const auto& s : services) {
    // The address must be the one the datagram came from; the routed answer, for example, would
    // show up here with 10.213.99.1.
    EXPECT_EQ(s.address, test_support::NetnsNetwork::peer_address(0)) << s.host;
    found[s.host] = s.txt;
  }
  EXPECT_EQ(found, GetParam().expected);
}

// The case name becomes part of the test name, so it may hold only letters and digits and must be
// unique within the table.
INSTANTIATE_TEST_SUITE_P(Answers, ScriptedNetwork, ::testing::ValuesIn(script_cases),
                         [](const ::testing::TestParamInfo<ScriptCase>& info) { return std::string(info.param.name); });

// A real responder with a TXT record of about 2.1 KB and keys in capitals.
class BigTxtModule : public MdnsNetworkTest {};

// Each of the 40 filler entries takes 52 bytes: one length byte, six for "keyNN=" and 45 for the
// value. That makes 2080, and the maker and model bring it to 2102, more than a usual 1500-byte
// Ethernet frame carries.
TEST_F(BigTxtModule, IsFoundWithEveryKey) {
  json txt = {{"MF", "Korvex"}, {"Model", "DX200"}};
  for (int i = 0; i < 40; ++i) txt[fmt::format("key{:02}", i)] = std::string(45, static_cast<char>('a' + i % 26));
  start_responder(0, json::array({service("Korvex DX 1", "korvex-dx-1.local.", txt)}));
  ConfigDocument config = dx200_catalogue();
  VariableTable variables;
  const json collection = in_query_namespace([&] { return discover_network_devices(config, variables, discovery_entry()); });
  ASSERT_TRUE(collection.contains("DX200")) << collection.dump();
  EXPECT_EQ(variables.at("$IP"), test_support::NetnsNetwork::peer_address(0));
  // The filter key is in capitals as well, while the collector stores keys in lower case; the
  // search has to match them regardless of case.
  const auto services = in_query_namespace([] { return mdns_discover(type_text, {{"MF", "Korvex"}}, answer_wait_ms); });
  ASSERT_EQ(services.size(), 1u);
  // The 40 filler keys plus maker and model. The value of key39 repeats the letter at 39 % 26 = 13
  // places after 'a', which is 'n'.
  EXPECT_EQ(services[0].txt.size(), 42u);
  EXPECT_EQ(services[0].txt.at("key39"), std::string(45, 'n'));
}

// The real module on the first link; a stranger on the second answers first for the same instance
// and host, and even names the module's address as the host's.
class SpoofedModule : public MdnsNetworkTest {
 protected:
  SpoofedModule() : MdnsNetworkTest(2) {}
};

TEST_F(SpoofedModule, GivesARecordTheSearchRefusesAndNoAddress) {
  // Module and stranger announce the same instance, host and TXT; only the sending address
  // differs. Neither can be preferred on what the records say, so both must stay visible in the
  // result.
  start_responder(0, json::array({service("Korvex DX 1", "korvex-dx-1.local.", {{"mf", "Korvex"}, {"model", "DX200"}})}));
  ScriptedPeer spoofer(m_network->peer_namespace(1), test_support::NetnsNetwork::peer_address(1),
                       {{milliseconds(0), device("Korvex DX 1", "korvex-dx-1.local.", {"mf=Korvex", "model=DX200"})}});
  ASSERT_TRUE(spoofer.listening());
  ConfigDocument config = dx200_catalogue();
  VariableTable variables;
  const json collection = in_query_namespace([&] { return discover_network_devices(config, variables, discovery_entry()); });
  // Both answers match the same catalogue entry, so there is one record with two connections, not
  // two records.
  ASSERT_EQ(collection.size(), 1u) << collection.dump();
  // A set, because it is not fixed which of the two answers arrives first.
  std::set<std::string> ips;
  for (const json& connection : collection.at("DX200").at("connections")) {
    EXPECT_EQ(connection.at("id"), "net-discovery");
    ips.insert(connection.at("params").at("ip").get<std::string>());
  }
  // Two connections of one kind in one record: the search says "only a single device".
  EXPECT_EQ(ips, (std::set<std::string>{test_support::NetnsNetwork::peer_address(0), test_support::NetnsNetwork::peer_address(1)}));
  // With two candidates no address may be chosen. Had either variable been set, an update could go
  // to the stranger.
  EXPECT_FALSE(variables.contains("$IP"));
  EXPECT_FALSE(variables.contains("$HOSTNAME"));
}

// One module on IPv4 and IPv6 whose IPv6 answer comes first.
class DualStackModule : public MdnsNetworkTest {};

TEST_F(DualStackModule, IsOneServiceWithItsIpv4Address) {
  const std::string v6 = peer_link_local(0);
  ASSERT_FALSE(v6.empty());
  const std::string v4 = test_support::NetnsNetwork::peer_address(0);
  const auto answer = [&] {
    // Both answers list both addresses. That mutual confirmation is what allows an IPv6 sender and
    // an IPv4 sender to be taken for one host.
    return response({ptr_record("dev")}, {srv_record("dev", "dev.local."), txt_record("dev", {"mf=Korvex"}),
                                          a_record("dev.local.", v4), aaaa_record("dev.local.", v6)});
  };
  // The IPv6 answer leads by 100 ms, so a search that kept the address of the first sender would
  // report the link-local one.
  ScriptStep first{milliseconds(0), answer()};
  first.ipv6 = true;
  ScriptedPeer peer(m_network->peer_namespace(0), v4, {first, {milliseconds(100), answer()}});
  ASSERT_TRUE(peer.listening());
  const auto services = in_query_namespace([] { return mdns_discover(type_text, {{"mf", "Korvex"}}, 600); });
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0].address, v4);
  EXPECT_FALSE(services[0].ipv6_only);
  EXPECT_EQ(services[0].host, "dev.local.");
}

TEST_F(DualStackModule, RealResponderOnBothFamiliesIsOneServiceWithItsIpv4Address) {
  const std::string v6 = peer_link_local(0);
  ASSERT_FALSE(v6.empty());
  const std::string v4 = test_support::NetnsNetwork::peer_address(0);
  // The responder takes its addresses as one comma-separated list.
  start_responder(0, json::array({service("Korvex DX 1", "korvex-dx-1.local.", {{"mf", "Korvex"}})}), v4 + "," + v6);
  // It answers the question once, over whichever family asked first, naming both addresses.
  const auto services = in_query_namespace([] { return mdns_discover(type_text, {{"mf", "Korvex"}}, answer_wait_ms); });
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0].address, v4);
}

// Link 1 holds 40 addresses of the updater's host and an IPv4 module; link 2 a module that speaks
// only IPv6, and another behind it on IPv4.
class TwoLinks : public MdnsNetworkTest {
 protected:
  TwoLinks() : MdnsNetworkTest(2) {}
};

TEST_F(TwoLinks, ManyAddressesOnLinkOneDoNotHideAModuleOnLinkTwo) {
  for (int i = 0; i < 40; ++i) {
    ip({"-n", m_network->query_namespace(), "addr", "add", fmt::format("10.213.7.{}/24", 100 + i), "dev",
        m_network->query_interface(0)});
  }
  start_responder(1, json::array({service("Korvex DX 2", "korvex-dx-2.local.", {{"mf", "Korvex"}, {"model", "DX200"}})}));
  const auto services = in_query_namespace([] { return mdns_discover(type_text, {{"mf", "Korvex"}}, answer_wait_ms); });
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0].address, test_support::NetnsNetwork::peer_address(1));
}

TEST_F(TwoLinks, Ipv6OnlyModuleOnLinkTwoIsFoundAndRefused) {
  // Removes the module's IPv4 address but leaves the link-local IPv6 address, whose scope is
  // "link". It has to happen before the responder starts.
  ip({"-n", m_network->peer_namespace(1), "addr", "flush", "dev", m_network->peer_interface(1), "scope", "global"});
  const std::string v6 = peer_link_local(1);
  ASSERT_FALSE(v6.empty());
  start_responder(1, json::array({service("Korvex DX 6", "korvex-dx-6.local.", {{"mf", "Korvex"}, {"model", "DX200"}})}), v6);
  ConfigDocument config = dx200_catalogue();
  VariableTable variables;
  const json collection = in_query_namespace([&] { return discover_network_devices(config, variables, discovery_entry()); });
  ASSERT_TRUE(collection.contains("DX200")) << collection.dump();
  const json& record = collection.at("DX200");
  // The module is listed, not silently left out, and its record carries the reason why it cannot
  // be used.
  EXPECT_EQ(network_refusal(record), text_ipv6_only);
  const std::string ip = record.at("connections").at(0).at("params").at("ip").get<std::string>();
  // Only the beginning is compared, since a link-local address may be followed by its interface,
  // as in "fe80::1%kq1".
  EXPECT_EQ(ip.rfind(v6, 0), 0u) << ip;
  EXPECT_FALSE(variables.contains("$IP")) << "an IPv6 address the update cannot use";
}

struct TimeoutCase {
  const char* name;
  int timeout_ms;
  milliseconds silence;
};

void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.name; }

class QueryTimeout : public ::testing::TestWithParam<TimeoutCase> {};

// The total is a fixed multiple of the silence. With the largest silence of 15 seconds it stays
// within a minute only while max_query_timeouts is at most 4, so raising either limit can break
// this test.
TEST_P(QueryTimeout, IsCappedSoThatAQueryEndsWithinAMinute) {
  const auto times = mdns::query_times(GetParam().timeout_ms);
  EXPECT_EQ(times.silence, GetParam().silence);
  EXPECT_EQ(times.total, mdns::max_query_timeouts * GetParam().silence);
  EXPECT_LE(times.total, std::chrono::minutes(1));
}

// A negative timeout becomes zero and a value at the cap passes unchanged. The largest int has to
// be capped before it is multiplied, since the product would not fit into an int.
INSTANTIATE_TEST_SUITE_P(Documents, QueryTimeout,
                         ::testing::Values(TimeoutCase{"Usual", 1000, milliseconds(1000)},
                                           TimeoutCase{"Negative", -5, milliseconds(0)},
                                           TimeoutCase{"AtTheCap", 15000, milliseconds(15000)},
                                           TimeoutCase{"Largest", 2147483647, milliseconds(15000)}),
                         [](const ::testing::TestParamInfo<TimeoutCase>& info) { return std::string(info.param.name); });

}  // namespace
