// The "net-discovery" method and probe against a real responder in the test's own network.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/config_document.hpp"
#include "config/diagnostics.hpp"
#include "devices/mdns/mdns_txt_filter.hpp"
#include "devices/mdns/net_discovery.hpp"
#include "devices/probe_connection.hpp"
#include "tests/devices/mdns/mdns_scripted_peer.hpp"
#include "tests/devices/mdns/mdns_test_network.hpp"

namespace {

using namespace mdns_test;
using nlohmann::json;

// The time-out is longer than the one second that a responder waits before it sends the same
// record again, so that every query of a test is answered.
json discovery_entry(const std::string& service_type, json txt) {
  // The values of "params" are text, the time-out included, as this entry is handed to the code
  // under test as it is. An empty object for TXT sets no condition on the service.
  return {{"id", "net-discovery"},
          {"type", "mdns"},
          {"hint", "Searching the network"},
          {"params", {{"SRV", service_type}, {"TXT", std::move(txt)}, {"timeout", "1200"}}}};
}

// A catalogue whose models are recognised by their TXT "model" patterns.
ConfigDocument catalogue(const std::map<std::string, std::string>& patterns) {
  // Made an object at once, so that an empty map of patterns still gives "devices" as {} and not
  // as null.
  json devices = json::object();
  for (const auto& [model, pattern] : patterns) {
    // Each model gets one connection, whose id is the one that discovery entries carry and whose
    // "TXT" holds a pattern for "model" and nothing else. With "DX2.*" for DX200, a module that
    // announces model=DX200 is recognised as DX200.
    devices[model] = {{"connections", json::array({{{"id", "net-discovery"}, {"params", {{"TXT", {{"model", pattern}}}}}}})}};
  }
  ConfigDocument config;
  config.load({{"devices", devices}}, 2);
  return config;
}

ConfigDocument catalogue(const std::string& model, const std::string& pattern) { return catalogue({{model, pattern}}); }

// The connection that discovery makes of the entry for a module at this address and host.
json found_connection(const json& entry, const std::string& ip, const std::string& host) {
  // Starts from a copy of the whole entry, so a comparison with the result also checks that SRV,
  // TXT, timeout and hint come through the search unchanged. Only "checked", "ip" and "hostname"
  // are added.
  json connection = entry;
  connection["checked"] = true;
  connection["params"]["ip"] = ip;
  connection["params"]["hostname"] = host;
  return connection;
}

// One peer namespace with one responder, which announces a DX200 made by Korvex. The tests vary
// the catalogue, the filter and the service type around that one module.
class NetDiscovery : public MdnsNetworkTest {
 protected:
  void SetUp() override {
    MdnsNetworkTest::SetUp();
    // GTEST_SKIP in the base class returns from the base SetUp only, so without this check the
    // responder would be started in a network that could not be made.
    if (IsSkipped()) return;
    start_responder(0, json::array({service("Korvex DX 1", "korvex-dx-1.local.", {{"mf", "Korvex"}, {"model", "DX200"}})}));
  }
};

// The TXT value model=DX200 is looked up in the catalogue's patterns. "DX2.*" matches it and the
// record is filed under "DX200"; "ZZ.*" does not, and the same connection is then filed under the
// empty model name instead of being dropped.
TEST_F(NetDiscovery, MapsTxtModelToCatalogueModelAndSetsHostnameAndIp) {
  struct Case {
    std::string catalogue_pattern;
    std::string expected_model;
  };
  const std::vector<Case> cases = {{"DX2.*", "DX200"}, {"ZZ.*", ""}};
  const json entry = discovery_entry("_netaudio-cmc._udp.local.", {{"mf", "Korvex"}});
  for (const auto& c : cases) {
    ConfigDocument config = catalogue("DX200", c.catalogue_pattern);
    // A variable that has nothing to do with the network, to show that the search leaves it alone.
    VariableTable variables{{"$OTHER", "kept"}};
    const json collection = in_query_namespace([&] { return discover_network_devices(config, variables, entry); });

    const json connection = found_connection(entry, test_support::NetnsNetwork::peer_address(0), "korvex-dx-1.local.");
    const json expected = {{c.expected_model, {{"model", c.expected_model}, {"connections", json::array({connection})}}}};
    EXPECT_EQ(collection, expected) << c.catalogue_pattern;
    // The single module found sets both variables, even in the case where its model is not in the
    // catalogue.
    EXPECT_EQ(variables, (VariableTable{{"$HOSTNAME", "korvex-dx-1.local."},
                                        {"$IP", test_support::NetnsNetwork::peer_address(0)},
                                        {"$OTHER", "kept"}}));
  }
}

// The responder announces another service type, so nothing matches. The result must be null, not
// an empty object, and the two network variables must be removed, not set to empty text: the final
// comparison allows no key but $OTHER.
TEST_F(NetDiscovery, NoAnsweringServiceGivesNullAndForgetsTheModuleOfAnEarlierSearch) {
  ConfigDocument config = catalogue("DX200", "DX2.*");
  VariableTable variables{{"$HOSTNAME", "stale.local."}, {"$IP", "10.213.99.1"}, {"$OTHER", "kept"}};
  const json entry = discovery_entry("_nobody._udp.local.", json::object());
  const json collection = in_query_namespace([&] { return discover_network_devices(config, variables, entry); });
  EXPECT_TRUE(collection.is_null());
  EXPECT_EQ(variables, (VariableTable{{"$OTHER", "kept"}}));
}

TEST_F(NetDiscovery, ProbeIsTrueOnlyWhenServiceAnswers) {
  struct Case {
    json description;
    bool expected;
  };
  // The type is written here without its final dot, while the responder announces it with one; the
  // first case shows that both spellings meet. In the second case the service answers but its mf
  // value fails the filter, and in the third no service has the type.
  const std::vector<Case> cases = {
      {discovery_entry("_netaudio-cmc._udp.local", {{"mf", "Korvex"}}), true},
      {discovery_entry("_netaudio-cmc._udp.local", {{"mf", "Other"}}), false},
      {discovery_entry("_nobody._udp.local", json::object()), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(in_query_namespace([&] { return probe_network_connection(c.description); }), c.expected)
        << c.description.dump();
  }
}

// The pattern "Korvex[" has a bracket that is never closed. The error has to come out through the
// call that runs the search in the query namespace.
TEST_F(NetDiscovery, FilterPatternThatDoesNotCompileGivesClearError) {
  ConfigDocument config = catalogue("DX200", "DX2.*");
  VariableTable variables;
  const json entry = discovery_entry("_netaudio-cmc._udp.local", {{"mf", "Korvex["}});
  try {
    in_query_namespace([&] { return discover_network_devices(config, variables, entry); });
    // FAIL returns from the test and does not throw, so reaching this line is not mistaken for the
    // expected error.
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    // rfind with position 0 can match only at the start, so this tests that the message begins
    // with the fixed text; the rest of the message is left open.
    EXPECT_EQ(std::string(error.what()).rfind(mdns::text_bad_pattern, 0), 0u) << error.what();
  }
}

// A record as it is chosen from a collection, and the network variables it must leave behind.
// $OTHER is not listed, as the test adds it to each expectation.
struct ChosenRecordCase {
  const char* name;
  json record;
  VariableTable variables;
};

// Lets gtest show the case by its name; without it the struct would be printed as raw bytes.
void PrintTo(const ChosenRecordCase& c, std::ostream* os) { *os << c.name; }

class ChosenRecord : public ::testing::TestWithParam<ChosenRecordCase> {};

TEST_P(ChosenRecord, SetsHostnameAndIpFromItsOwnNetworkConnectionOnly) {
  // Both network variables start with values of an earlier module, so a case that expects none of
  // them proves that they are removed and not just left unset.
  VariableTable variables{{"$HOSTNAME", "stale.local."}, {"$IP", "10.213.99.1"}, {"$OTHER", "kept"}};
  set_network_variables(variables, GetParam().record);
  VariableTable expected = GetParam().variables;
  expected["$OTHER"] = "kept";
  EXPECT_EQ(variables, expected);
}

// Has a "hostname" too, so the cases show that a connection is picked by its id and not by the
// members it happens to have.
const json usb_connection = {{"id", "uart-cli"}, {"params", {{"location", "1-2"}, {"hostname", "usb.local."}}}};
const json module_a = {{"id", "net-discovery"}, {"params", {{"ip", "10.213.7.1"}, {"hostname", "module-a.local."}}}};
const json module_b = {{"id", "net-discovery"}, {"params", {{"ip", "10.213.8.1"}, {"hostname", "module-b.local."}}}};

// With two modules in one record the first in the list counts, here module B. The variables are
// handled one by one: an address without a host sets $IP and still drops the old $HOSTNAME. A
// number or null in place of text counts as missing.
INSTANTIATE_TEST_SUITE_P(
    Records, ChosenRecord,
    ::testing::Values(
        ChosenRecordCase{"UsbAndNetwork",
                         {{"model", "DX200"}, {"connections", {usb_connection, module_a}}},
                         {{"$HOSTNAME", "module-a.local."}, {"$IP", "10.213.7.1"}}},
        ChosenRecordCase{"UsbOnly", {{"model", "KX-1"}, {"connections", {usb_connection}}}, {}},
        ChosenRecordCase{"NoConnections", {{"model", ""}}, {}},
        ChosenRecordCase{"FirstOfTwoModules", {{"model", "DX200"}, {"connections", {module_b, module_a}}},
                         {{"$HOSTNAME", "module-b.local."}, {"$IP", "10.213.8.1"}}},
        ChosenRecordCase{"AddressWithoutHost",
                         {{"model", "DX200"}, {"connections", {{{"id", "net-discovery"}, {"params", {{"ip", "10.213.7.1"}}}}}}},
                         {{"$IP", "10.213.7.1"}}},
        ChosenRecordCase{"MembersThatAreNoText",
                         {{"model", "DX200"},
                          {"connections", {{{"id", "net-discovery"}, {"params", {{"ip", 5}, {"hostname", nullptr}}}}}}},
                         {}}),
    [](const ::testing::TestParamInfo<ChosenRecordCase>& info) { return std::string(info.param.name); });

// Two modules in the test's network, each announced by its own responder.
class NetDiscoveryTwoModules : public MdnsNetworkTest {
 protected:
  NetDiscoveryTwoModules() : MdnsNetworkTest(2) {}
  // Called by each test and not from SetUp, because the tests differ in the two models. The first
  // model always belongs to peer 0 and module-a, the second to peer 1 and module-b.
  void start_modules(const std::string& first_model, const std::string& second_model) {
    start_responder(0, json::array({service("Korvex A", "module-a.local.", {{"mf", "Korvex"}, {"model", first_model}})}));
    start_responder(1, json::array({service("Korvex B", "module-b.local.", {{"mf", "Korvex"}, {"model", second_model}})}));
  }
  // Passes m_variables by reference, so a test reads the effect of the search on them afterwards.
  json discover(ConfigDocument& config) {
    return in_query_namespace([&] { return discover_network_devices(config, m_variables, m_entry); });
  }
  const json m_entry = discovery_entry("_netaudio-cmc._udp.local.", {{"mf", "Korvex"}});
  VariableTable m_variables{{"$HOSTNAME", "stale.local."}, {"$IP", "10.213.99.1"}};
};

// Both modules report DX200, so they share one key of the collection and their connections are
// gathered in one record. As it is open which module is meant, the old host and address go and no
// new ones are set.
TEST_F(NetDiscoveryTwoModules, OfOneModelGiveOneRecordWithBothConnectionsAndNoHost) {
  start_modules("DX200", "DX200");
  ConfigDocument config = catalogue("DX200", "DX2.*");
  const json collection = discover(config);
  ASSERT_EQ(collection.size(), 1u) << collection.dump();
  const json& connections = collection.at("DX200").at("connections");
  // Compared as a set because the two responders may answer in either order.
  std::set<json> found(connections.begin(), connections.end());
  EXPECT_EQ(found, (std::set<json>{found_connection(m_entry, test_support::NetnsNetwork::peer_address(0), "module-a.local."),
                                   found_connection(m_entry, test_support::NetnsNetwork::peer_address(1), "module-b.local.")}));
  EXPECT_TRUE(m_variables.empty()) << "no module may be chosen for the user";
}

// With different models each module has its own record. The search itself still sets no variable;
// that happens when one record is handed to set_network_variables.
TEST_F(NetDiscoveryTwoModules, ChoosingOneSubstitutesItsOwnHost) {
  start_modules("DX200", "DX300");
  ConfigDocument config = catalogue({{"DX200", "DX2.*"}, {"DX300", "DX3.*"}});
  const json collection = discover(config);
  ASSERT_EQ(collection.size(), 2u) << collection.dump();
  EXPECT_TRUE(m_variables.empty());

  std::vector<std::string> probed;
  const json dante = {{"id", "dante-telnet-flash"}, {"params", {{"hostname", "$HOSTNAME"}, {"port", "23"}}}};
  // DX300 comes first, so the second round must replace the values of module B with those of
  // module A, as the last comparison confirms.
  for (const std::string model : {"DX300", "DX200"}) {
    set_network_variables(m_variables, collection.at(model));
    probed.push_back(substitute_variables(dante, m_variables).at("params").at("hostname").get<std::string>());
  }
  EXPECT_EQ(probed, (std::vector<std::string>{"module-b.local.", "module-a.local."}));
  EXPECT_EQ(m_variables, (VariableTable{{"$HOSTNAME", "module-a.local."}, {"$IP", test_support::NetnsNetwork::peer_address(0)}}));
}

// A module that answers with bytes that are not UTF-8 and a Unicode line break in its host name.
class NetDiscoveryOddModule : public MdnsNetworkTest {};

TEST_F(NetDiscoveryOddModule, HostNameThatIsNotUtf8IsEscapedInRecordVariablesAndLines) {
  // The bytes 0xFF and 0xFE cannot occur in UTF-8, E2 80 A8 is the line separator U+2028, and the
  // last odd character is a plain backslash.
  const std::string raw_host = "bad\xff\xfe\xe2\x80\xa8\\.local.";
  // Each odd byte becomes a backslash and three decimal digits: 0xFF is 255, 0xE2 is 226. The
  // backslash itself turns into \092, so that it cannot be confused with the start of an escape.
  const std::string escaped_host = "bad\\255\\254\\226\\128\\168\\092.local.";
  // Built before the search starts, since its constructor returns only when the socket listens and
  // the query would otherwise be missed. Its destructor waits for the peer's thread.
  ScriptedPeer peer(m_network->peer_namespace(0), test_support::NetnsNetwork::peer_address(0),
                    {{std::chrono::milliseconds(0), device_answer("Bad Host", raw_host, {"mf=Korvex", "model=DX200"})}});
  ASSERT_TRUE(peer.listening());
  ConfigDocument config = catalogue("DX200", "DX2.*");
  VariableTable variables;
  const json entry = discovery_entry("_netaudio-cmc._udp.local.", {{"mf", "Korvex"}, {"model", "DX200"}});
  // The event lines go to standard output, so the capture must surround the search and end before
  // the checks.
  testing::internal::CaptureStdout();
  const json collection = in_query_namespace([&] { return discover_network_devices(config, variables, entry); });
  const std::string echoed = testing::internal::GetCapturedStdout();

  const json expected_connections = json::array({found_connection(entry, test_support::NetnsNetwork::peer_address(0), escaped_host)});
  EXPECT_EQ(collection.at("DX200").at("connections"), expected_connections) << collection.dump();
  // Dumping JSON throws by default on text that is not UTF-8, so a raw host name in the record
  // would show up here.
  EXPECT_NO_THROW(diagnostics::masked_dump(collection));
  EXPECT_EQ(variables.at("$HOSTNAME"), escaped_host);
  EXPECT_NE(echoed.find("SRV " + escaped_host + " priority"), std::string::npos) << echoed;
  EXPECT_EQ(echoed.find("\xe2\x80\xa8"), std::string::npos);
  EXPECT_EQ(echoed.find("\xff"), std::string::npos);
}

}  // namespace
