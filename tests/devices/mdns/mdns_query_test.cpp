// One-shot mDNS queries against real responders (python3-zeroconf) and a raw hostile peer, all in
// network namespaces made by the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "devices/mdns/mdns.hpp"
#include "devices/mdns/mdns_query_engine.hpp"
#include "tests/devices/mdns/mdns_scripted_peer.hpp"
#include "tests/devices/mdns/mdns_test_network.hpp"

namespace {

using namespace mdns_test;
using nlohmann::json;
using std::chrono::milliseconds;

// Written without the trailing dot. The query's event line repeats it in this form, while names
// decoded from answers end in a dot.
constexpr const char* service_type_text = "_netaudio-cmc._udp.local";

// A set drops order and duplicates, so tests that care about either compare the vector or its size
// as well.
std::set<std::string> addresses_of(const std::vector<MdnsService>& services) {
  std::set<std::string> out;
  for (const auto& s : services) out.insert(s.address);
  return out;
}

// Uses the fixture's default network; the tests of this suite talk to peer 0 alone.
class MdnsQueryOnePeer : public MdnsNetworkTest {};

TEST_F(MdnsQueryOnePeer, FindsDeviceWithAddressSrvHostAndTxtEntries) {
  // The null value makes a TXT entry that has a key and no value. In the result map it appears
  // with an empty string, so "flag" is still present.
  start_responder(0, json::array({service("Korvex DX 1", "korvex-dx-1.local.",
                                          {{"mf", "Korvex"}, {"model", "DX200"}, {"flag", nullptr}})}));
  const auto services = in_query_namespace([] { return mdns_discover(service_type_text, {}, answer_wait_ms); });
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0].address, test_support::NetnsNetwork::peer_address(0));
  EXPECT_EQ(services[0].host, "korvex-dx-1.local.");
  EXPECT_EQ(services[0].txt, (std::map<std::string, std::string>{{"flag", ""}, {"mf", "Korvex"}, {"model", "DX200"}}));
}

TEST_F(MdnsQueryOnePeer, ServiceTypeWithAndWithoutTrailingDotFindsDevice) {
  start_responder(0, json::array({service("dev", "dev.local.", {{"mf", "Korvex"}})}));
  for (const std::string type : {"_netaudio-cmc._udp.local", "_netaudio-cmc._udp.local."}) {
    // The filter is given as well, so the device's TXT record has to be matched to it under both
    // spellings of the service type.
    const auto services = in_query_namespace([&] { return mdns_discover(type, {{"mf", "Korvex"}}, answer_wait_ms); });
    ASSERT_EQ(services.size(), 1u) << type;
    EXPECT_EQ(services[0].host, "dev.local.") << type;
  }
}

TEST_F(MdnsQueryOnePeer, StopRequestEndsTheQueryLongBeforeItsSilence) {
  start_responder(0, json::array({service("Korvex DX 1", "dev.local.", {{"mf", "Korvex"}})}));
  std::stop_source stop;
  std::vector<std::string> lines;
  const auto started = std::chrono::steady_clock::now();
  in_query_namespace([&] {
    // The longest silence a query waits (15 s); the user cancels once the first answer is in.
    mdns::run_query(
        service_type_text, 15000,
        [&](const mdns::MdnsEvent& e) {
          // Stores the line before the stop check, so the lines after the stop request, including
          // the last one, are recorded too.
          lines.push_back(e.line);
          // Lines about a received record begin with the sender's address, so the first match
          // means that an answer has arrived. The stop is requested from inside the callback,
          // while the query is still running.
          if (e.line.rfind(test_support::NetnsNetwork::peer_address(0), 0) == 0) stop.request_stop();
        },
        stop.get_token());
  });
  ASSERT_FALSE(lines.empty());
  // A cancelled query must still take the normal way out and report that its sockets are closed.
  EXPECT_EQ(lines.back(), "Closed sockets\n");
  // Without the stop, the silence after the last answer alone would last this long, so a shorter
  // run shows that the stop ended the query.
  EXPECT_LT(std::chrono::steady_clock::now() - started, mdns::max_silence);
}

TEST_F(MdnsQueryOnePeer, EngineReportsEveryStepAsEventLines) {
  start_responder(0, json::array({service("Korvex DX 1", "dev.local.", {{"mf", "Korvex"}})}));
  std::vector<std::string> lines;
  in_query_namespace([&] {
    mdns::run_query(service_type_text, answer_wait_ms, [&](const mdns::MdnsEvent& e) { lines.push_back(e.line); });
  });
  ASSERT_FALSE(lines.empty());
  // rfind with position 0 looks for a match at the very start of the string and nowhere else,
  // which makes it a "starts with" test.
  const auto count_prefix = [&](const std::string& prefix) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  };
  const auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
  EXPECT_TRUE(has("Local IPv4 address: " + test_support::NetnsNetwork::query_address(0) + "\n"));
  // The loopback address is present in a namespace as well, but must not be reported as a query
  // address.
  EXPECT_FALSE(has("Local IPv4 address: 127.0.0.1\n"));
  // The expected number of sockets is taken from the address lines themselves, one per address, so
  // the test does not depend on how many addresses the namespace has.
  const auto sockets = count_prefix("Local IPv4 address: ") + count_prefix("Local IPv6 address: ");
  EXPECT_TRUE(has(fmt::format("Opened {} sockets for mDNS query\n", sockets)));
  EXPECT_TRUE(has("Sending mDNS query: _netaudio-cmc._udp.local\n"));
  EXPECT_TRUE(has("Reading mDNS query replies\n"));
  EXPECT_TRUE(has("10.213.7.1:5353 : additional Korvex DX 1._netaudio-cmc._udp.local. TXT mf = Korvex\n"));
  // The prefix stops before the class value, so what follows it is left open. The count of 1 shows
  // that the PTR is reported once.
  EXPECT_EQ(count_prefix("10.213.7.1:5353 : answer _netaudio-cmc._udp.local. PTR Korvex DX 1._netaudio-cmc._udp.local. rclass 0x"), 1);
  EXPECT_EQ(lines.back(), "Closed sockets\n");
}

TEST_F(MdnsQueryOnePeer, SilenceGivesEmptyListAfterTimeout) {
  // Being constexpr, it can be used in the lambda below without a capture.
  constexpr int timeout_ms = 300;
  const auto start = std::chrono::steady_clock::now();
  const auto services = in_query_namespace([] { return mdns_discover(service_type_text, {}, timeout_ms); });
  EXPECT_TRUE(services.empty());
  // No responder is started, so the query must last the full time-out and must not return early.
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(timeout_ms));
}

TEST_F(MdnsQueryOnePeer, TimeoutIsLongestSilenceNotLengthOfQuery) {
  // Three answers 800 ms apart with a time-out of 1200 ms: the last one arrives after 1600 ms.
  ScriptedPeer peer(m_network->peer_namespace(0), test_support::NetnsNetwork::peer_address(0),
                    {{milliseconds(0), device_answer("one", "one.local.", {"mf=Korvex"})},
                     {milliseconds(800), device_answer("two", "two.local.", {"mf=Korvex"})},
                     {milliseconds(800), device_answer("three", "three.local.", {"mf=Korvex"})}});
  // Checked before the query starts: if the peer were not ready, the query would go unanswered and
  // the test would fail for the wrong reason.
  ASSERT_TRUE(peer.listening());
  // Each pause of 800 ms is shorter than 1200 ms, so silence never ends the query before the third
  // answer. The overall limit of four time-outs, 4800 ms, is far off as well.
  const auto services = in_query_namespace([] { return mdns_discover(service_type_text, {{"mf", "Korvex"}}, 1200); });
  std::vector<std::string> hosts;
  for (const auto& s : services) hosts.push_back(s.host);
  // Compares a vector, so the order of arrival is checked along with the hosts.
  EXPECT_EQ(hosts, (std::vector<std::string>{"one.local.", "two.local.", "three.local."}));
}

// Datagrams that a stranger may send instead of an answer; a real answer follows them.
std::vector<ScriptStep> hostile_then_valid() {
  // A short pause before each datagram keeps the whole series within about 45 ms, so the query
  // does not fall silent before the real answer.
  const milliseconds gap(5);
  Bytes loop = header(0, 1, 0, 0);
  // The owner name at offset 12 is a pointer to 12, so it points to itself.
  append(loop, record(pointer(12), 12, 1, 120, pointer(12)));
  Bytes forward = header(0, 1, 0, 0);
  // The message is about 50 bytes long, so a target pointing to 200 lies both ahead of the pointer
  // and outside the datagram.
  append(forward, record(labels(service_type), 12, 1, 120, pointer(200)));
  Bytes past_end = header(0, 1, 0, 0);
  // The length byte announces 63 bytes and two follow.
  append(past_end, Bytes{0x3F, 'x', 'y'});
  // The counts claim 3 * 65535 = 196605 records and one is there. That one is valid, but an
  // address without a service makes no device.
  Bytes counts = header(0, 65535, 65535, 65535);
  append(counts, record(labels("a.local."), 1, 1, 120, Bytes{1, 2, 3, 4}));
  Bytes many_txt = header(0, 1, 0, 0);
  Bytes txt;
  // 250 entries of 4 bytes each, 1000 bytes in all, with the same key every time.
  for (int i = 0; i < 250; ++i) append(txt, Bytes{3, 'k', '=', 'v'});
  append(many_txt, record(labels("t.local."), 16, 1, 120, txt));
  Bytes oversized = header(0, 1, 0, 0);
  // The record is well formed but larger than a usual Ethernet frame of 1500 bytes, so it tests
  // the size of the datagram and not its syntax.
  append(oversized, record(labels("big.local."), 99, 1, 120, Bytes(3000, 0xAB)));
  Bytes too_long_name = header(0, 1, 0, 0);
  // Parentheses matter here: Bytes(1, 63) is one byte of value 63, the length of the label that
  // follows. Five labels and the final zero give 321 bytes, past the limit of 255.
  for (int i = 0; i < 5; ++i) append(too_long_name, Bytes(1, 63)), append(too_long_name, Bytes(63, 'n'));
  too_long_name.push_back(0);
  // The real answer must stay last, since finding it proves that the query outlived what came
  // before. The single byte 0xFF is shorter than a DNS header.
  return {{gap, loop},       {gap, forward},       {gap, past_end},
          {gap, counts},     {gap, many_txt},      {gap, oversized},
          {gap, too_long_name}, {gap, Bytes{0xFF}}, {gap, device_answer("after", "after.local.", {"mf=Korvex"})}};
}

TEST_F(MdnsQueryOnePeer, HostileDatagramsLeaveQueryRunning) {
  ScriptedPeer peer(m_network->peer_namespace(0), test_support::NetnsNetwork::peer_address(0), hostile_then_valid());
  ASSERT_TRUE(peer.listening());
  const auto services = in_query_namespace([] { return mdns_discover(service_type_text, {{"mf", "Korvex"}}, answer_wait_ms); });
  // Exactly one device also means that none of the bad datagrams was taken for a service.
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0].host, "after.local.");
  EXPECT_EQ(services[0].address, test_support::NetnsNetwork::peer_address(0));
}

TEST_F(MdnsQueryOnePeer, DeviceAndAnotherServiceInOneAnswerKeepTheirOwnRecords) {
  start_responder(0, json::array({service("Korvex DX 1", "korvex-dx-1.local.", {{"mf", "Korvex"}, {"model", "DX200"}}),
                                  service("Other Box", "other-box.local.", {{"mf", "Other"}, {"model", "OB1"}})}));
  // The discovery prints its events to standard output, and the order of the records can be read
  // from there. The capture must end before the checks, so that their messages are not swallowed.
  testing::internal::CaptureStdout();
  const auto all = in_query_namespace([] { return mdns_discover(service_type_text, {}, answer_wait_ms); });
  const std::string echoed = testing::internal::GetCapturedStdout();
  // The responder sends both PTR answers before the first SRV record.
  ASSERT_LT(echoed.find(" PTR Other Box."), echoed.find(" SRV ")) << echoed;
  // With both PTR records ahead of the first SRV, taking the latest PTR as the owner of what
  // follows would mix the devices up, which is what this test has to catch. A PTR missing from the
  // output gives npos, the largest value, and fails here too.
  ASSERT_LT(echoed.find(" PTR Korvex DX 1."), echoed.find(" SRV ")) << echoed;

  // Keyed by host, so the comparison does not depend on the order in which the devices are listed.
  std::map<std::string, std::map<std::string, std::string>> txt_by_host;
  for (const auto& s : all) txt_by_host[s.host] = s.txt;
  EXPECT_EQ(txt_by_host, (std::map<std::string, std::map<std::string, std::string>>{
                             {"korvex-dx-1.local.", {{"mf", "Korvex"}, {"model", "DX200"}}},
                             {"other-box.local.", {{"mf", "Other"}, {"model", "OB1"}}}}));
  // A second query on the same network, now with a filter: it must judge each device by its own
  // TXT record, although both came in one answer.
  const auto kept = in_query_namespace([] { return mdns_discover(service_type_text, {{"mf", "Korvex"}}, answer_wait_ms); });
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].host, "korvex-dx-1.local.");
}

TEST_F(MdnsQueryOnePeer, GoodbyeWithdrawsItsDevice) {
  ScriptedPeer peer(m_network->peer_namespace(0), test_support::NetnsNetwork::peer_address(0),
                    {{milliseconds(0), device_answer("gone", "gone.local.", {"mf=Korvex"})},
                     {milliseconds(0), device_answer("stays", "stays.local.", {"mf=Korvex"})},
                     {milliseconds(100), device_answer("gone", "gone.local.", {"mf=Korvex"}, true)}});
  ASSERT_TRUE(peer.listening());
  // The goodbye comes 100 ms after the answers, well within the 600 ms of silence, so it is read
  // before the query ends. The other device shows that a goodbye removes one instance and not all
  // from that address.
  const auto services = in_query_namespace([] { return mdns_discover(service_type_text, {{"mf", "Korvex"}}, 600); });
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0].host, "stays.local.");
}

TEST_F(MdnsQueryOnePeer, OnlyResponsesFromTheMdnsPortAreAnswers) {
  // The first datagram is a proper answer sent from port 5354, the second comes from the mDNS port
  // but is marked as a query. The real answer follows 50 ms later, so a query that gave up on the
  // first two would miss it.
  ScriptedPeer peer(m_network->peer_namespace(0), test_support::NetnsNetwork::peer_address(0),
                    {{milliseconds(0), device_answer("stray", "stray.local.", {"mf=Korvex"}), 5354},
                     {milliseconds(0), as_query(device_answer("asking", "asking.local.", {"mf=Korvex"}))},
                     {milliseconds(50), device_answer("real", "real.local.", {"mf=Korvex"})}});
  ASSERT_TRUE(peer.listening());
  testing::internal::CaptureStdout();
  // No filter is set, so the TXT filter cannot be what removes the two wrong datagrams.
  const auto services = in_query_namespace([] { return mdns_discover(service_type_text, {}, 600); });
  const std::string echoed = testing::internal::GetCapturedStdout();
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0].host, "real.local.");
  // The rejected datagrams must not even show up in the printed events, so the check has to come
  // before their records are reported.
  EXPECT_EQ(echoed.find("stray"), std::string::npos) << echoed;
  EXPECT_EQ(echoed.find("asking"), std::string::npos) << echoed;
}

TEST_F(MdnsQueryOnePeer, FloodOfAnswersEndsTheQueryByItsDeadline) {
  // A new answer every 50 ms for three seconds never leaves 300 ms of silence; the query must end
  // four time-outs (1200 ms) after it started, long before the flood does.
  constexpr int timeout_ms = 300;
  // 60 answers at 50 ms make a flood of 3000 ms, more than twice the 1200 ms after which the query
  // has to end.
  constexpr int flood_answers = 60;
  std::vector<ScriptStep> flood;
  for (int i = 0; i < flood_answers; ++i) {
    // Each answer has its own instance and host, so the number of services found tells how much of
    // the flood was read.
    flood.push_back({milliseconds(50), device_answer(fmt::format("f{}", i), fmt::format("f{}.local.", i), {"mf=Korvex"})});
  }
  ScriptedPeer peer(m_network->peer_namespace(0), test_support::NetnsNetwork::peer_address(0), std::move(flood));
  ASSERT_TRUE(peer.listening());
  const auto start = std::chrono::steady_clock::now();
  const auto services = in_query_namespace([] { return mdns_discover(service_type_text, {}, timeout_ms); });
  const auto lasted = std::chrono::steady_clock::now() - start;
  EXPECT_GE(services.size(), 1u);
  EXPECT_LT(services.size(), static_cast<std::size_t>(flood_answers)) << "the query waited for the flood to end";
  // The bound is the length of the flood and not the 1200 ms deadline, which leaves 1800 ms for
  // start-up and a slow machine.
  EXPECT_LT(lasted, milliseconds(50 * flood_answers));
}

TEST_F(MdnsQueryOnePeer, PatternThatDoesNotCompileFailsBeforeQuerying) {
  // The unclosed parenthesis is not a valid pattern. No responder is started, as no answer is
  // needed for this failure; the exception has to come out through in_query_namespace to be seen
  // here.
  EXPECT_THROW(in_query_namespace([] { return mdns_discover(service_type_text, {{"mf", "Korvex("}}, answer_wait_ms); }),
               std::runtime_error);
}

class MdnsQueryTwoPeers : public MdnsNetworkTest {
 protected:
  // The base class needs the number of peers at construction, because the network is made from it
  // later.
  MdnsQueryTwoPeers() : MdnsNetworkTest(2) {}
};

TEST_F(MdnsQueryTwoPeers, TwoDevicesAreListedInTheOrderTheirAnswersArrived) {
  start_responder(0, json::array({service("first", "first.local.", {{"mf", "Korvex"}})}));
  start_responder(1, json::array({service("second", "second.local.", {{"mf", "Korvex"}})}));
  testing::internal::CaptureStdout();
  // The order in which two responders answer is not fixed, so the test reads it from the printed
  // events instead of assuming that peer 0 comes first.
  const auto services = in_query_namespace([] { return mdns_discover(service_type_text, {{"mf", "Korvex"}}, answer_wait_ms); });
  const std::string echoed = testing::internal::GetCapturedStdout();

  std::vector<std::string> answer_order;
  std::size_t pos = 0;
  const std::string ptr_marker = " : answer _netaudio-cmc._udp.local. PTR ";
  while ((pos = echoed.find(ptr_marker, pos)) != std::string::npos) {
    const std::size_t line_start = echoed.rfind("MDNS_LIBRARY: ", pos) + std::string("MDNS_LIBRARY: ").size();
    const std::string sender = echoed.substr(line_start, pos - line_start);
    // Cuts at the last colon, which removes the port and would leave the colons of an IPv6 address
    // alone.
    answer_order.push_back(sender.substr(0, sender.rfind(':')));
    // Moves past this match; without it find would return the same position again and the loop
    // would not end.
    pos += ptr_marker.size();
  }
  std::vector<std::string> service_order;
  for (const auto& s : services) service_order.push_back(s.address);
  EXPECT_EQ(service_order, answer_order);
  // Two empty lists would be equal as well, so this makes sure that both devices were really
  // found.
  EXPECT_EQ(addresses_of(services),
            (std::set<std::string>{test_support::NetnsNetwork::peer_address(0), test_support::NetnsNetwork::peer_address(1)}));
}

TEST_F(MdnsQueryTwoPeers, SrvAndTxtFromAnotherAddressCannotRewriteTheDevice) {
  start_responder(0, json::array({service("Korvex DX 1", "korvex-dx-1.local.", {{"mf", "Korvex"}, {"model", "DX200"}})}));
  const std::string spoofed = "Korvex DX 1";
  // Peer 1 sends SRV and TXT records under the name of peer 0's instance, but no PTR. It does so
  // at once and again after 300 ms, so the result must hold whether such records come before or
  // after the genuine ones. Their mf value passes the filter, so the filter cannot be what drops
  // them.
  ScriptedPeer spoofer(m_network->peer_namespace(1), test_support::NetnsNetwork::peer_address(1),
                       {{milliseconds(0), srv_and_txt_only(spoofed, "evil.local.", {"mf=Korvex", "model=EVIL"})},
                        {milliseconds(300), srv_and_txt_only(spoofed, "evil.local.", {"mf=Korvex", "model=EVIL"})}});
  ASSERT_TRUE(spoofer.listening());
  const auto services = in_query_namespace([] { return mdns_discover(service_type_text, {{"mf", "Korvex"}}, answer_wait_ms); });
  // The foreign records must neither change the device nor create a second one.
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0].address, test_support::NetnsNetwork::peer_address(0));
  EXPECT_EQ(services[0].host, "korvex-dx-1.local.");
  EXPECT_EQ(services[0].txt.at("model"), "DX200");
}

// Five devices whose TXT entries the filter cases tell apart.
class MdnsFilterNetwork : public MdnsNetworkTest {
 protected:
  // The number must match the five TXT sets and the loop in SetUp, which starts one responder per
  // peer.
  MdnsFilterNetwork() : MdnsNetworkTest(5) {}
  void SetUp() override {
    MdnsNetworkTest::SetUp();
    // A skip in the base class returns from the base SetUp only, so this function has to stop by
    // itself before it starts responders on a network that may not exist.
    if (IsSkipped()) return;
    // The position in this list is the peer number that the filter cases name. Peer 3 has "Korvex"
    // under another key, which shows that the key counts as well as the value.
    const std::vector<json> txts = {{{"mf", "Korvex"}, {"model", "DX200"}},
                                    {{"mf", "KorvexPro"}, {"model", "DX 200 mk2"}},
                                    {{"mf", "korvex"}},
                                    {{"model", "Korvex"}},
                                    {{"mf", "XKorvex"}}};
    for (int i = 0; i < 5; ++i) {
      start_responder(i, json::array({service(fmt::format("dev{}", i), fmt::format("dev{}.local.", i), txts[i])}));
    }
  }
};

TEST_F(MdnsFilterNetwork, TxtFilterKeepsOnlyMatchingDevices) {
  // A filter and the numbers of the peers that must be left after it.
  struct Case {
    TxtFilter filter;
    std::set<int> peers;
  };
  // For the "DX" case, "DX 200 mk2" is cut to "DX" and matches, while "DX200" is one word and does
  // not, so peer 0 is left out.
  const std::vector<Case> cases = {
      {{{"mf", "Korvex"}}, {0}},              // exact only: not longer, other case, missing or later
      {{{"mf", "Korvex.*"}}, {0, 1}},         // prefix: not where it stands later
      {{{"model", "DX"}}, {1}},               // a value with a space is compared by its first word
      {{}, {0, 1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    const auto services = in_query_namespace([&] { return mdns_discover(service_type_text, c.filter, answer_wait_ms); });
    std::set<std::string> expected;
    for (int peer : c.peers) expected.insert(test_support::NetnsNetwork::peer_address(peer));
    // The filter is printed on failure because all cases share one test and the addresses alone
    // would not tell which one failed.
    EXPECT_EQ(addresses_of(services), expected) << json(c.filter).dump();
  }
}

}  // namespace
