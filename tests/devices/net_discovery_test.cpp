// The "net-discovery" method and probe against a real responder in the test's own network.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "config/config_document.hpp"
#include "devices/mdns_txt_filter.hpp"
#include "devices/net_discovery.hpp"
#include "tests/devices/mdns_test_network.hpp"

namespace {

using namespace mdns_test;
using nlohmann::json;

// The time-out is longer than the one second that a responder waits before it sends the same
// record again, so that every query of a test is answered.
json discovery_entry(const std::string& service_type, json txt) {
  // Each inner pair is a key and its value, so the braces build a JSON object. The time-out is
  // text, "1200", not a number.
  return {{"id", "net-discovery"},
          {"type", "mdns"},
          {"hint", "Searching the network"},
          {"params", {{"SRV", service_type}, {"TXT", std::move(txt)}, {"timeout", "1200"}}}};
}

// A catalogue with one model recognised by its TXT "model" pattern.
ConfigDocument catalogue(const std::string& model, const std::string& pattern) {
  // The entry of the model holds one connection whose params.TXT.model is the pattern. json::array
  // is spelled out because plain braces around a single value may be taken as that value itself.
  ConfigDocument config;
  config.load({{"devices",
                {{model,
                  {{"connections", json::array({{{"id", "net-discovery"}, {"params", {{"TXT", {{"model", pattern}}}}}}})}}}}}},
              2);
  return config;
}

class NetDiscovery : public MdnsNetworkTest {
 protected:
  void SetUp() override {
    MdnsNetworkTest::SetUp();
    // A skip in the base SetUp() returns only from that function, so this one has to look for it
    // before it starts a responder.
    if (IsSkipped()) return;
    start_responder(0, json::array({service("Korvex DX 1", "korvex-dx-1.local.", {{"mf", "Korvex"}, {"model", "DX200"}})}));
  }
};

TEST_F(NetDiscovery, MapsTxtModelToCatalogueModelAndSetsHostnameAndIp) {
  struct Case {
    std::string catalogue_pattern;
    std::string expected_model;
  };
  // The responder announces model DX200. "DX2.*" fits it and "ZZ.*" does not, yet in both cases
  // the device is expected in the collection, under the expected_model of the case.
  const std::vector<Case> cases = {{"DX2.*", "DX200"}, {"ZZ.*", ""}};
  const json entry = discovery_entry("_netaudio-cmc._udp.local.", {{"mf", "Korvex"}});
  for (const auto& c : cases) {
    ConfigDocument config = catalogue("DX200", c.catalogue_pattern);
    // The unrelated variable shows that discovery adds its own names to the table and keeps what
    // was there.
    VariableTable variables{{"$OTHER", "kept"}};
    const json collection = in_query_namespace([&] { return discover_network_devices(config, variables, entry); });

    // The connection found is the entry that was asked for, with its filter and time-out
    // unchanged, plus "checked" and the address and host name of the responder.
    json connection = entry;
    connection["checked"] = true;
    connection["params"]["ip"] = test_support::NetnsNetwork::peer_address(0);
    connection["params"]["hostname"] = "korvex-dx-1.local.";
    const json expected = {{c.expected_model, {{"model", c.expected_model}, {"connections", json::array({connection})}}}};
    EXPECT_EQ(collection, expected) << c.catalogue_pattern;
    EXPECT_EQ(variables, (VariableTable{{"$HOSTNAME", "korvex-dx-1.local."},
                                        {"$IP", test_support::NetnsNetwork::peer_address(0)},
                                        {"$OTHER", "kept"}}));
  }
}

TEST_F(NetDiscovery, NoAnsweringServiceGivesNullAndLeavesVariables) {
  ConfigDocument config = catalogue("DX200", "DX2.*");
  VariableTable variables;
  // The TXT filter is empty, so it is the service type alone that nothing matches. The result is
  // null then, not an empty object.
  const json entry = discovery_entry("_nobody._udp.local.", json::object());
  const json collection = in_query_namespace([&] { return discover_network_devices(config, variables, entry); });
  EXPECT_TRUE(collection.is_null());
  EXPECT_TRUE(variables.empty());
}

TEST_F(NetDiscovery, ProbeIsTrueOnlyWhenServiceAnswers) {
  struct Case {
    json description;
    bool expected;
  };
  // The second case has a service that answers but whose "mf" is Korvex, so the filter turns it
  // down. The types here lack the final dot that the first test writes: both spellings have to
  // find the service.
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

TEST_F(NetDiscovery, FilterPatternThatDoesNotCompileGivesClearError) {
  ConfigDocument config = catalogue("DX200", "DX2.*");
  VariableTable variables;
  // The bracket is left open, so the text is no valid regular expression.
  const json entry = discovery_entry("_netaudio-cmc._udp.local", {{"mf", "Korvex["}});
  try {
    // The exception has to come through in_query_namespace() with its type intact for the handler
    // below to see it.
    in_query_namespace([&] { return discover_network_devices(config, variables, entry); });
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    // rfind() with position 0 yields 0 only if the message begins with the fixed text. What
    // follows it may vary.
    EXPECT_EQ(std::string(error.what()).rfind(mdns::text_bad_pattern, 0), 0u) << error.what();
  }
}

}  // namespace
