// The "uart-*" discovery method against simulated chips and the catalogue lookup of network models.
#include "devices/discovery.hpp"
#include "devices/connection/connection.hpp"
#include "devices/mdns/net_discovery.hpp"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/devices/board_rig.hpp"

namespace {

using nlohmann::json;

// Shared and const: a test that needs another id or time-out changes a copy.
const json usb_entry = json::parse(R"({
  "id": "uart-*", "type": "ftdi", "hint": "Looking for USB devices...",
  "params": {"vid": "0x0403", "pid": "0x6010", "interface": "*", "timeout": "1000"}})");

// The two connections discovery gives a board at the key.
json uart_connections(const std::string& key) {
  // Starts as a copy of the entry, so its type, hint, USB ids and time-out are expected back
  // unchanged. The second connection is a copy of the first and so has the same location, which
  // ties both to one chip.
  json cli = usb_entry;
  cli["id"] = "uart-cli";
  cli["checked"] = true;
  cli["params"]["interface"] = "1";
  cli["params"]["location"] = key;
  json fpga = cli;
  fpga["id"] = "uart-fpgaflash";
  fpga["params"]["interface"] = "2";
  return json::array({cli, fpga});
}

class UartDiscovery : public testing::Test {
 protected:
  // Passes the fixture's own configuration and variable table, both new for each test, so a test
  // can check afterwards what the search left in them.
  json discover(const json& entry = usb_entry) { return discover_devices(m_config, m_variables, entry); }

  ConfigDocument m_config;
  VariableTable m_variables;
};

TEST_F(UartDiscovery, BoardBecomesARecordUnderItsModelWithBothUartConnections) {
  json identity = board_rig::identity("KX-200");
  identity["web"] = "1.4.2";  // older firmware reports web as a bare version
  // Bus 1 and the port path {2, 3} give the location "1-2.3" expected below.
  board_rig::plug({board_rig::chip(1, {2, 3}, {{"identity", identity}})});

  json expected_record = board_rig::identity("KX-200");
  // The bare version is expected back as an object with the member "fw", the rest of the identity
  // as the board sent it.
  expected_record["web"] = {{"fw", "1.4.2"}};
  expected_record["connections"] = uart_connections("1-2.3");
  EXPECT_EQ(discover(), json({{"KX-200", expected_record}}));
  EXPECT_TRUE(m_variables.empty());
}

// Records are keyed by model, so three chips give two records. The connections of both KX-200
// boards stand in one array, those at 1-4 before those at 2-1.1, four in all.
TEST_F(UartDiscovery, TwoBoardsOfOneModelLeaveBothConnectionsInOneRecord) {
  json first = board_rig::identity("KX-200");
  first["serial"] = "first";
  json second = board_rig::identity("KX-200");
  second["serial"] = "second";
  board_rig::plug({board_rig::chip(1, {4}, {{"identity", first}}), board_rig::chip(2, {1, 1}, {{"identity", second}}),
                   board_rig::chip(1, {5}, board_rig::board("KX-100"))});

  const json found = discover();
  ASSERT_EQ(found.size(), 2u) << found.dump();
  json both = uart_connections("1-4");
  // Added one by one, since pushing the array itself would nest it as a single element.
  for (const json& connection : uart_connections("2-1.1")) both.push_back(connection);
  EXPECT_EQ(found["KX-200"]["connections"], both) << "the search must see two boards of one kind";
  EXPECT_EQ(found["KX-100"]["connections"], uart_connections("1-5"));
}

TEST_F(UartDiscovery, FpgaFlashIsOnTheSameChipWhenABoardIsPluggedInDuringTheSearch) {
  // The board at 1-9 is plugged in right after the first listing of the bus and so comes first
  // in every later one.
  board_rig::plug({board_rig::chip(1, {9}, board_rig::board("KX-9"), {{"plug_in_at_listing", 2}}),
                   board_rig::chip(1, {1}, board_rig::board("KX-1")), board_rig::chip(1, {2}, board_rig::board("KX-2"))});
  // A position kept from the first listing would be off by one later: the first place belonged to
  // the chip at 1-1 and then belongs to the one at 1-9. The count of two shows that the late board
  // gets no record of its own.
  const json found = discover();
  ASSERT_EQ(found.size(), 2u) << found.dump();
  EXPECT_EQ(found["KX-1"]["connections"], uart_connections("1-1"));
  EXPECT_EQ(found["KX-2"]["connections"], uart_connections("1-2"));
}

TEST_F(UartDiscovery, SilentBoardIsListedWithTheEmptyModel) {
  board_rig::plug({board_rig::chip(1, {1}, {{"silent", true}})});
  // With no identity to copy, the record holds just an empty model and the connections; the empty
  // model is also its key.
  json expected = {{"model", ""}, {"connections", uart_connections("1-1")}};
  EXPECT_EQ(discover(), json({{"", expected}}));
}

TEST_F(UartDiscovery, EntryTimeoutBoundsTheIdentityQuery) {
  // The reply takes 400 ms, which lies between the two time-outs tried: at 200 ms the board is
  // listed like a silent one, at 1000 ms its model is read.
  const json late_board = {{"reply_delay_ms", 400}, {"identity", {{"model", "KX-1"}}}};
  json entry = usb_entry;
  board_rig::plug({board_rig::chip(1, {1}, late_board)});
  entry["params"]["timeout"] = "200";
  const json slow = discover(entry);
  EXPECT_EQ(slow.size(), 1u);
  EXPECT_EQ(slow.at("").at("model"), "");

  board_rig::plug({board_rig::chip(1, {1}, late_board)});
  // A number here and a text above: the time-out is accepted in both forms.
  entry["params"]["timeout"] = 1000;
  EXPECT_TRUE(discover(entry).contains("KX-1"));
}

// The board member sets what the chip answers, faults what happens to the chip itself; faults is
// null where the reply alone causes the error.
struct FailingBoardCase {
  const char* name;
  json board;
  json faults;
  const char* says;  // start of what is written to standard output
};

// The test library finds this by argument-dependent lookup; without it a failing case would be
// shown as raw bytes.
void PrintTo(const FailingBoardCase& c, std::ostream* os) { *os << c.name; }

class UnreadableBoard : public testing::TestWithParam<FailingBoardCase> {};

TEST_P(UnreadableBoard, IsLeftOutWithItsErrorOnStandardOutputAndTheSearchGoesOn) {
  // The failing chip is listed first, so the record of the second one shows that the search went
  // on after the error.
  board_rig::plug({board_rig::chip(1, {1}, GetParam().board, GetParam().faults),
                   board_rig::chip(1, {2}, board_rig::board("KX-2"))});
  ConfigDocument config;
  VariableTable variables;
  // Has to be in place before the search starts, or the error text would be missed.
  board_rig::StdoutCapture capture;
  const json found = discover_devices(config, variables, usb_entry);
  const std::string said = capture.take();

  // The whole result is compared, so not even an empty record may remain for the failing board.
  EXPECT_EQ(found, json({{"KX-2", [] {
                          json record = board_rig::identity("KX-2");
                          record["connections"] = uart_connections("1-2");
                          return record;
                        }()}}));
  // rfind from position 0 can match only at the very start, so this is a prefix test that leaves
  // the rest of the message open.
  EXPECT_EQ(said.rfind(GetParam().says, 0), 0u) << said;
  EXPECT_EQ(said.find('\n'), std::string::npos) << "no line end after the error text";
}

// The replies fail in different ways: one is no JSON, one has a text as "id", one holds a number
// too large for a double (1e999), and one brings its own "connections", the member that discovery
// fills itself. In the last case the chip goes away while its reply is being read.
INSTANTIATE_TEST_SUITE_P(
    Boards, UnreadableBoard,
    testing::Values(
        FailingBoardCase{"GarbageReply", {{"id_reply_raw", "garbage"}}, nullptr, "[json.exception.parse_error"},
        FailingBoardCase{"IdNotAnObject", {{"id_reply_raw", R"({"id":"KX-1"})"}}, nullptr,
                         "Device identity reply has no object \"id\""},
        FailingBoardCase{"HugeNumber", {{"id_reply_raw", R"({"id":{"model":"KX-1","hw":1e999}})"}}, nullptr,
                         "[json.exception.out_of_range.406]"},
        FailingBoardCase{"InjectedConnections",
                         {{"id_reply_raw", R"({"id":{"model":"KX-1","connections":[{"id":"uart-cli"}]}})"}}, nullptr,
                         "Device identity carries a member \"connections\""},
        FailingBoardCase{"ChipVanishes", board_rig::board("KX-1"), {{"unplug_after_bytes", 1}},
                         "read_response(): error"}),
    [](const testing::TestParamInfo<FailingBoardCase>& info) { return std::string(info.param.name); });

TEST_F(UartDiscovery, NoMatchingChipGivesNull) {
  json other = board_rig::chip(1, {1}, board_rig::board("KX-1"));
  other["pid"] = "0x6001";  // a single-interface chip
  other["interfaces"].erase("B");
  board_rig::plug({other});
  // The result is null here, not an empty object.
  EXPECT_TRUE(discover().is_null());
}

TEST_F(UartDiscovery, EntryOfAnotherKindGivesNull) {
  // A matching chip is present, so the null below comes from the id, which is not "uart-*".
  board_rig::plug({board_rig::chip(1, {1}, board_rig::board("KX-1"))});
  json entry = usb_entry;
  entry["id"] = "uart-cli";
  EXPECT_TRUE(discover(entry).is_null());
}

struct MissingMemberCase {
  const char* name;
  json entry;
  const char* error;
};

void PrintTo(const MissingMemberCase& c, std::ostream* os) { *os << c.name; }

class EntryLackingAMember : public testing::TestWithParam<MissingMemberCase> {};

TEST_P(EntryLackingAMember, FailsNamingTheMemberAndLeavesTheEntryAlone) {
  board_rig::plug({board_rig::chip(1, {1}, board_rig::board("KX-1"))});
  ConfigDocument config;
  VariableTable variables;
  const json entry = GetParam().entry;
  // Compared after the error, so that a search which changes members before it fails would be
  // noticed.
  const json before = entry;
  try {
    discover_devices(config, variables, entry);
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), GetParam().error);
  }
  EXPECT_EQ(entry, before);
}

// Without an id the message can speak only of the description; the others name the connection.
// NoVid and NoTimeout lack "interface" as well, yet the errors must name "vid" and "timeout".
INSTANTIATE_TEST_SUITE_P(
    Entries, EntryLackingAMember,
    testing::Values(
        MissingMemberCase{"NoId", json::parse(R"({"params":{}})"), "Connection description: member \"id\" must be a text, got nothing"},
        MissingMemberCase{"NoParams", json::parse(R"({"id":"uart-*"})"),
                          "Connection \"uart-*\": member \"params\" must be an object, got nothing"},
        MissingMemberCase{"NoVid", json::parse(R"({"id":"uart-*","params":{"pid":"0x6010","timeout":"1"}})"),
                          "Connection \"uart-*\": parameter \"vid\" must be a number or a numeric text, got nothing"},
        MissingMemberCase{"NoTimeout", json::parse(R"({"id":"uart-*","params":{"vid":"0x0403","pid":"0x6010"}})"),
                          "Connection \"uart-*\": parameter \"timeout\" must be a number or a numeric text, got nothing"}),
    [](const testing::TestParamInfo<MissingMemberCase>& info) { return std::string(info.param.name); });

class NetworkModel : public testing::Test {
 protected:
  void SetUp() override {
    // The raw string needs its own delimiter: the pattern KX3(00|01) is followed by a quote, and
    // that pair of characters would end a plain one. KX-100 has no connections and must simply be
    // passed over.
    m_config.load(json::parse(R"json({"devices": {
      "KX-500": {"connections": [{"id": "uart-cli", "params": {"TXT": {"model": ".*"}}},
                                 {"id": "net-discovery", "params": {"TXT": {"model": "KX5.."}}}]},
      "KX-300": {"connections": [{"id": "net-discovery", "params": {"TXT": {"model": "KX3(00|01)"}}}]},
      "KX-900": {"connections": [{"id": "net-discovery", "params": {"TXT": {"model": "KX.*"}}}]},
      "KX-100": {"firmware": {}}}})json"),
                  2);
  }
  ConfigDocument m_config;
};

TEST_F(NetworkModel, FirstModelInNameOrderWhosePatternMatchesTheWholeValue) {
  // KX3001 fits KX3(00|01) only in part and so falls through to KX.* of KX-900, as KX5001 does
  // after KX5.. fails. AKX300 would fit in a search but not as a whole. The empty value gives no
  // model although .* would match it, because that pattern belongs to a "uart-cli" connection.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"KX300", "KX-300"}, {"KX301", "KX-300"}, {"KX3001", "KX-900"}, {"KX500", "KX-500"},
      {"KX5001", "KX-900"}, {"AKX300", ""},     {"", ""}};
  for (const auto& [value, model] : cases) {
    EXPECT_EQ(model_for_network_service(m_config, value), model) << value;
  }
}

TEST_F(NetworkModel, PatternThatIsNoTextRaisesTheParameterError) {
  // KX-000 sorts before the other models, so its bad pattern is met before KX-300 can match the
  // value.
  m_config.document()["devices"]["KX-000"] = json::parse(R"({"connections": [{"id": "net-discovery",
                                                              "params": {"TXT": {"model": 5}}}]})");
  EXPECT_THROW(model_for_network_service(m_config, "KX300"), ConnectionParamError);
  // Replaces the record above: a connection with no "params" at all must raise the same error type
  // as a pattern that is a number.
  m_config.document()["devices"]["KX-000"] = json::parse(R"({"connections": [{"id": "net-discovery"}]})");
  EXPECT_THROW(model_for_network_service(m_config, "KX300"), ConnectionParamError);
}

}  // namespace
