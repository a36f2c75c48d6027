// The typed reader of connection descriptions: one table per kind over the shapes a catalogue
// writes (numbers as text or JSON numbers, base prefixes, missing and mistyped members, values out
// of range, text-only members), with the error's text and fields.
#include "devices/connection/connection.hpp"
#include "devices/connection/connection_params.hpp"

#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// What one kind's reader made of a description, as JSON, so that one table shape fits all kinds.
using Reader = std::function<json(const json&)>;

json read_uart_discovery(const json& description) {
  const auto p = read_uart_discovery_params(description);
  return {{"vid", p.vid}, {"pid", p.pid}, {"timeout", p.timeout_ms}};
}

json read_ftdi_chip(const json& description) {
  const auto p = read_ftdi_chip_params(description);
  return {{"vid", p.vid}, {"pid", p.pid}, {"interface", p.interface},
          {"location", p.location ? json(*p.location) : json()}};
}

json read_net_discovery(const json& description) {
  const auto p = read_net_discovery_params(description);
  return {{"SRV", p.service_type}, {"TXT", p.txt}, {"timeout", p.timeout_ms}};
}

json read_dante_telnet(const json& description) {
  const auto p = read_dante_telnet_params(description);
  return {{"hostname", p.hostname}, {"port", p.port},           {"username", p.username},
          {"password", p.password}, {"tftp_port", p.tftp_port}, {"timeout", p.timeout_ms}};
}

struct Kind {
  const char* id;
  json params;  // a description of the kind that reads without error
  Reader read;
};

const Kind uart_discovery{"uart-*", {{"vid", "0x0403"}, {"pid", "0x6010"}, {"interface", "*"}, {"timeout", "1000"}},
                          read_uart_discovery};
const Kind ftdi_chip{"uart-cli", {{"vid", "0x0403"}, {"pid", "0x6010"}, {"interface", "1"}, {"location", "1-2.3"}},
                     read_ftdi_chip};
const Kind net_discovery{"net-discovery", {{"SRV", "_netaudio-cmc._udp.local"}, {"TXT", {{"mf", "Korvex"}}},
                                           {"timeout", "3000"}},
                         read_net_discovery};
const Kind dante_telnet{"dante-telnet-flash", {{"hostname", "$HOSTNAME"}, {"port", 23}, {"username", "root"},
                                               {"password", "s3cret-pw"}, {"tftp_port", "69"}, {"timeout", "60000"}},
                        read_dante_telnet};

struct ParamCase {
  std::string name;
  std::string member;         // the parameter the case changes
  std::optional<json> value;  // its value; nullopt removes it
  json read = nullptr;        // what the reader gives for it, when the case reads
  std::string error = {};     // otherwise the error's text
  std::string expected = {};  // and its expected type
};

void PrintTo(const ParamCase& c, std::ostream* os) { *os << c.name; }

ParamCase reads(std::string name, std::string member, std::optional<json> value, json read) {
  return {std::move(name), std::move(member), std::move(value), std::move(read)};
}

ParamCase refuses(std::string name, std::string member, std::optional<json> value, std::string error,
                  std::string expected) {
  return {std::move(name), std::move(member), std::move(value), nullptr, std::move(error), std::move(expected)};
}

// Runs the case against a kind; the instantiation names the kind.
void check(const Kind& kind, const ParamCase& c) {
  json description = {{"id", kind.id}, {"type", "test"}, {"params", kind.params}};
  if (c.value) {
    description["params"][c.member] = *c.value;
  } else {
    description["params"].erase(c.member);
  }
  const json before = description;
  if (c.error.empty()) {
    EXPECT_EQ(kind.read(description).at(c.member), c.read);
  } else {
    try {
      kind.read(description);
      ADD_FAILURE() << "no error";
    } catch (const ConnectionParamError& error) {
      EXPECT_EQ(error.what(), c.error);
      EXPECT_EQ(error.connection_id(), kind.id);
      EXPECT_EQ(error.member(), c.member);
      EXPECT_EQ(error.expected(), c.expected);
    }
  }
  EXPECT_EQ(description, before) << "reading changed the description";
}

const std::string number = "a number or a numeric text";
const std::string usb_id_range = "a number from 0 to 65535";
const std::string port_range = "a number from 1 to 65535";
// The caps of the time-outs (15 s for a board's identity query, 2 min for a module's answer).
const std::string uart_timeout_range = "a number from 0 to 15000";
const std::string dante_timeout_range = "a number from 0 to 120000";

const auto name_of = [](const auto& info) { return info.param.name; };

class UartDiscoveryParamsTable : public ::testing::TestWithParam<ParamCase> {};
TEST_P(UartDiscoveryParamsTable, ReadsOrNamesTheFault) { check(uart_discovery, GetParam()); }
INSTANTIATE_TEST_SUITE_P(
    Kind, UartDiscoveryParamsTable,
    ::testing::Values(
        reads("VidAsHexText", "vid", "0x0403", 1027), reads("VidAsNumber", "vid", 1027, 1027),
        reads("TimeoutAsNumber", "timeout", 200, 200), reads("TimeoutZero", "timeout", "0", 0),
        reads("TimeoutAtTheCap", "timeout", "15000", 15000),
        refuses("VidMissing", "vid", std::nullopt,
                R"(Connection "uart-*": parameter "vid" must be a number or a numeric text, got nothing)", number),
        refuses("PidAboveFFFF", "pid", "0x10000",
                R"(Connection "uart-*": parameter "pid" must be a number from 0 to 65535, got "0x10000")", usb_id_range),
        refuses("TimeoutNegative", "timeout", -1,
                R"(Connection "uart-*": parameter "timeout" must be a number from 0 to 15000, got -1)",
                uart_timeout_range),
        refuses("TimeoutAboveTheCap", "timeout", "2147483647",
                R"(Connection "uart-*": parameter "timeout" must be a number from 0 to 15000, got "2147483647")",
                uart_timeout_range),
        refuses("TimeoutWithUnit", "timeout", "1000ms",
                R"(Connection "uart-*": parameter "timeout" must be a number or a numeric text, got "1000ms")",
                number)),
    name_of);

class FtdiChipParamsTable : public ::testing::TestWithParam<ParamCase> {};
TEST_P(FtdiChipParamsTable, ReadsOrNamesTheFault) { check(ftdi_chip, GetParam()); }
INSTANTIATE_TEST_SUITE_P(
    Kind, FtdiChipParamsTable,
    ::testing::Values(
        reads("VidAsHexText", "vid", "0x0403", 1027), reads("VidAsUpperHexText", "vid", "0X0403", 1027),
        reads("VidAsNumber", "vid", 1027, 1027), reads("VidAsOctalText", "vid", "02003", 1027),
        reads("VidAsWholeFraction", "vid", 1027.0, 1027), reads("PidAsDecimalText", "pid", "24592", 24592),
        reads("InterfaceAsText", "interface", "2", 2), reads("InterfaceAny", "interface", 0, 0),
        reads("LocationEmptyIsTheFirstChip", "location", "", ""),
        reads("LocationMissingIsUnknown", "location", std::nullopt, nullptr),
        reads("LocationNullIsUnknown", "location", nullptr, nullptr),
        refuses("VidBoolean", "vid", true,
                R"(Connection "uart-cli": parameter "vid" must be a number or a numeric text, got true)", number),
        refuses("VidFraction", "vid", 1027.5,
                R"(Connection "uart-cli": parameter "vid" must be a number or a numeric text, got 1027.5)", number),
        refuses("VidEmptyText", "vid", "",
                R"(Connection "uart-cli": parameter "vid" must be a number or a numeric text, got "")", number),
        refuses("VidTextWithSpace", "vid", " 1027",
                R"(Connection "uart-cli": parameter "vid" must be a number or a numeric text, got " 1027")", number),
        refuses("VidBadOctal", "vid", "0809",
                R"(Connection "uart-cli": parameter "vid" must be a number or a numeric text, got "0809")", number),
        refuses("VidObject", "vid", json{{"hex", "0403"}},
                R"(Connection "uart-cli": parameter "vid" must be a number or a numeric text, got {"hex":"0403"})",
                number),
        refuses("VidNegative", "vid", -1,
                R"(Connection "uart-cli": parameter "vid" must be a number from 0 to 65535, got -1)", usb_id_range),
        refuses("VidBeyondInt", "vid", "99999999999",
                R"(Connection "uart-cli": parameter "vid" must be a number from 0 to 65535, got "99999999999")",
                usb_id_range),
        refuses("VidHugeNumber", "vid", 1e300,
                R"(Connection "uart-cli": parameter "vid" must be a number from 0 to 65535, got 1e+300)", usb_id_range),
        refuses("VidLongTextIsCut", "vid", std::string(100, 'x'),
                R"(Connection "uart-cli": parameter "vid" must be a number or a numeric text, got ")" +
                    std::string(59, 'x') + "...",
                number),
        refuses("InterfaceFive", "interface", 5,
                R"(Connection "uart-cli": parameter "interface" must be a number from 0 to 4, got 5)",
                "a number from 0 to 4"),
        refuses("InterfaceMissing", "interface", std::nullopt,
                R"(Connection "uart-cli": parameter "interface" must be a number or a numeric text, got nothing)",
                number),
        refuses("LocationNumber", "location", 12,
                R"(Connection "uart-cli": parameter "location" must be a text, got 12)", "a text")),
    name_of);

class NetDiscoveryParamsTable : public ::testing::TestWithParam<ParamCase> {};
TEST_P(NetDiscoveryParamsTable, ReadsOrNamesTheFault) { check(net_discovery, GetParam()); }
INSTANTIATE_TEST_SUITE_P(
    Kind, NetDiscoveryParamsTable,
    ::testing::Values(
        reads("TxtMissingFiltersNothing", "TXT", std::nullopt, json::object()),
        reads("TxtNullFiltersNothing", "TXT", nullptr, json::object()),
        reads("TxtPatterns", "TXT", json{{"mf", "Korvex"}, {"model", "DX.*"}}, json{{"mf", "Korvex"}, {"model", "DX.*"}}),
        reads("TimeoutAsHexText", "timeout", "0x10", 16), reads("TimeoutAsNumber", "timeout", 1200, 1200),
        refuses("SrvMissing", "SRV", std::nullopt,
                R"(Connection "net-discovery": parameter "SRV" must be a text, got nothing)", "a text"),
        refuses("SrvNumber", "SRV", 5353, R"(Connection "net-discovery": parameter "SRV" must be a text, got 5353)",
                "a text"),
        refuses("TxtArray", "TXT", json::array({"mf"}),
                R"(Connection "net-discovery": parameter "TXT" must be an object, got ["mf"])", "an object"),
        refuses("TimeoutBoolean", "timeout", false,
                R"(Connection "net-discovery": parameter "timeout" must be a number or a numeric text, got false)",
                number)),
    name_of);

class DanteTelnetParamsTable : public ::testing::TestWithParam<ParamCase> {};
TEST_P(DanteTelnetParamsTable, ReadsOrNamesTheFault) { check(dante_telnet, GetParam()); }
INSTANTIATE_TEST_SUITE_P(
    Kind, DanteTelnetParamsTable,
    ::testing::Values(
        reads("PortAsNumber", "port", 23, 23), reads("PortAsText", "port", "23", 23),
        reads("TftpPortAsNumber", "tftp_port", 6969, 6969), reads("TftpPortAsHexText", "tftp_port", "0x45", 69),
        reads("TimeoutAsText", "timeout", "60000", 60000), reads("TimeoutAtTheCap", "timeout", "120000", 120000),
        reads("HostnameVariable", "hostname", "$HOSTNAME", "$HOSTNAME"),
        refuses("PortBoolean", "port", true,
                R"(Connection "dante-telnet-flash": parameter "port" must be a number or a numeric text, got true)",
                number),
        refuses("PortZero", "port", 0,
                R"(Connection "dante-telnet-flash": parameter "port" must be a number from 1 to 65535, got 0)",
                port_range),
        refuses("PortAbove65535", "port", "65536",
                R"(Connection "dante-telnet-flash": parameter "port" must be a number from 1 to 65535, got "65536")",
                port_range),
        refuses("TftpPortMissing", "tftp_port", std::nullopt,
                R"(Connection "dante-telnet-flash": parameter "tftp_port" must be a number or a numeric text, got nothing)",
                number),
        refuses("TimeoutAsNumberIsTextOnly", "timeout", 60000,
                R"(Connection "dante-telnet-flash": parameter "timeout" must be a numeric text, got 60000)",
                "a numeric text"),
        refuses("TimeoutNegativeText", "timeout", "-1",
                R"(Connection "dante-telnet-flash": parameter "timeout" must be a number from 0 to 120000, got "-1")",
                dante_timeout_range),
        refuses("TimeoutAboveTheCap", "timeout", "120001",
                R"(Connection "dante-telnet-flash": parameter "timeout" must be a number from 0 to 120000, got "120001")",
                dante_timeout_range),
        refuses("HostnameNumber", "hostname", 10,
                R"(Connection "dante-telnet-flash": parameter "hostname" must be a text, got 10)", "a text"),
        refuses("UsernameNull", "username", nullptr,
                R"(Connection "dante-telnet-flash": parameter "username" must be a text, got null)", "a text"),
        refuses("PasswordNumberIsNotShown", "password", 271828,
                R"(Connection "dante-telnet-flash": parameter "password" must be a text)", "a text"),
        refuses("PasswordMissing", "password", std::nullopt,
                R"(Connection "dante-telnet-flash": parameter "password" must be a text)", "a text")),
    name_of);

// Faults of the description itself, before any parameter is read.
TEST(ConnectionDescription, ParamsThatAreNoObjectAreRefusedNamingTheMember) {
  for (const json& params : {json(), json("vid=0x0403"), json::array()}) {
    json description = {{"id", "uart-cli"}};
    if (!params.is_null()) description["params"] = params;
    try {
      read_ftdi_chip_params(description);
      ADD_FAILURE() << "no error for " << params.dump();
    } catch (const ConnectionParamError& error) {
      EXPECT_EQ(error.member(), "params");
      EXPECT_EQ(error.expected(), "an object");
      EXPECT_EQ(std::string(error.what()).rfind(R"(Connection "uart-cli": member "params" must be an object, got )", 0),
                0u)
          << error.what();
    }
  }
  EXPECT_THROW(read_ftdi_chip_params(json::array({"uart-cli"})), ConnectionParamError);
}

TEST(ConnectionDescription, IdMustBeAText) {
  EXPECT_EQ(connection_id({{"id", "uart-cli"}}), "uart-cli");
  const std::pair<json, const char*> faults[] = {
      {json::object(), R"(Connection description: member "id" must be a text, got nothing)"},
      {{{"id", 5}}, R"(Connection description: member "id" must be a text, got 5)"},
      {json::array(), R"(Connection description: member "id" must be a text, got nothing)"}};
  for (const auto& [description, text] : faults) {
    try {
      connection_id(description);
      ADD_FAILURE() << "no error for " << description.dump();
    } catch (const ConnectionParamError& error) {
      EXPECT_STREQ(error.what(), text);
      EXPECT_EQ(error.connection_id(), "");
      EXPECT_EQ(error.member(), "id");
    }
  }
}

// A description without an "id" (korvex-flash takes one) still reads, and its errors say so.
TEST(ConnectionDescription, ReadersDoNotNeedAnId) {
  EXPECT_EQ(read_ftdi_chip_params({{"params", ftdi_chip.params}}).vid, 1027);
  try {
    read_ftdi_chip_params({{"params", {{"vid", "x"}}}});
    ADD_FAILURE() << "no error";
  } catch (const ConnectionParamError& error) {
    EXPECT_STREQ(error.what(), R"(Connection description: parameter "vid" must be a number or a numeric text, got "x")");
  }
}

// The module's password is never part of an error text, also where a shown value holds it.
TEST(ConnectionDescription, ShownValuesHaveTheirPasswordsMasked) {
  json description = {{"id", "net-discovery"}, {"params", net_discovery.params}};
  description["params"]["TXT"] = json::array({{{"password", "s3cret-pw"}}});
  try {
    read_net_discovery_params(description);
    ADD_FAILURE() << "no error";
  } catch (const ConnectionParamError& error) {
    EXPECT_STREQ(error.what(),
                 R"(Connection "net-discovery": parameter "TXT" must be an object, got [{"password":"********"}])");
  }
}

TEST(ConnectionDescription, TxtPatternsAreTexts) {
  json description = {{"id", "net-discovery"}, {"params", net_discovery.params}};
  description["params"]["TXT"]["model"] = 200;
  try {
    read_net_discovery_params(description);
    ADD_FAILURE() << "no error";
  } catch (const ConnectionParamError& error) {
    EXPECT_STREQ(error.what(), R"(Connection "net-discovery": parameter "TXT.model" must be a text, got 200)");
    EXPECT_EQ(error.member(), "TXT.model");
  }
  description["params"]["TXT"]["model"] = "DX2.*";
  EXPECT_EQ(read_net_discovery_model_pattern(description), "DX2.*");
  // The catalogue's connection carries only the pattern; without it the model cannot be recognised.
  EXPECT_EQ(read_net_discovery_model_pattern({{"id", "net-discovery"}, {"params", {{"TXT", {{"model", ".*"}}}}}}),
            ".*");
  EXPECT_THROW(read_net_discovery_model_pattern({{"id", "net-discovery"}, {"params", {{"TXT", {{"mf", "K"}}}}}}),
               ConnectionParamError);
}

}  // namespace
