// Connecting a device reads every connection its model's firmware files name as the file's flasher
// will read it: a catalogue whose flasher connection the flasher would refuse is refused here,
// with the file, the connection and the parameter named, before anything is downloaded.
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/update/session_fixture.hpp"

namespace update_test {
namespace {

using nlohmann::json;
using Result = ConnectOutcome::Result;

json chip(const json& params) { return {{"type", "ftdi"}, {"params", params}}; }

json with_id(json connection, const std::string& id) {
  connection["id"] = id;
  return connection;
}

json file_entry(const std::string& name, const std::string& version, const std::string& method,
                const std::string& connection) {
  return {{"file", "https://downloads.example/fw/" + name + "-" + version + ".bin"},
          {"md5", "0123456789abcdef0123456789abcdef"},
          {"version", version},
          {"method", method},
          {"connection", connection}};
}

struct ConnectionCase {
  std::string name;
  json extra_connection;  // added to the model's catalogue connections (null: none)
  std::string method;     // of the package 1.2.0's "extra" file
  std::string connection; // the "id" that file names
  std::optional<std::string> refusal;  // nullopt: the device connects
};

void PrintTo(const ConnectionCase& c, std::ostream* out) { *out << c.name; }

class FlasherConnectionAtConnect : public SessionTest, public ::testing::WithParamInterface<ConnectionCase> {};

TEST_P(FlasherConnectionAtConnect, IsReadAsTheFlasherReadsIt) {
  const ConnectionCase& c = GetParam();
  json connections = uart_connections();
  if (!c.extra_connection.is_null()) connections.push_back(c.extra_connection);
  // The newest package is fine; the fault lies in an older one, which the user may still choose.
  const json firmware = {
      {"1.3.0", {{"components", {{"fpga", json::array({file_entry("fpga", "1.3.0", "fpgaflasher", "uart-fpgaflash")})}}}}},
      {"1.2.0", {{"components", {{"extra", json::array({file_entry("extra", "1.2.0", c.method, c.connection)})}}}}}};
  load({{"KX-1", {{"connections", connections}, {"firmware", firmware}}}});
  session.variables()["$HOSTNAME"] = "dante-kx1.local";

  const ConnectOutcome outcome = session.choose(board_record("KX-1", "3", "1.2.0"));
  if (!c.refusal) {
    EXPECT_EQ(outcome.result, Result::connected) << outcome.refusal;
    EXPECT_EQ(session.device()["model"], "KX-1");
    return;
  }
  EXPECT_EQ(outcome.result, Result::refused);
  EXPECT_EQ(outcome.refusal, *c.refusal);
  EXPECT_TRUE(session.device().is_null()) << "a refused device is not stored";
  EXPECT_TRUE(session.firmware().is_null());
}

const json fpga_spi = chip({{"vid", "0x0403"}, {"pid", "0x6010"}, {"interface", "7"}, {"location", ""}});
const json stm32_boot = chip({{"vid", "0x0403"}, {"interface", 1}, {"location", "1-5"}});
json module_login(const json& timeout) {
  return {{"type", "telnet"},
          {"checked", true},
          {"params",
           {{"hostname", "$HOSTNAME"}, {"port", 23}, {"username", "root"}, {"password", "secret"}, {"tftp_port", 69},
            {"timeout", timeout}}}};
}

constexpr const char* refused = "The firmware list cannot be used for this device: the file extra-1.2.0.bin of version "
                                "1.2.0 names a connection that its flasher cannot use. ";

INSTANTIATE_TEST_SUITE_P(
    Catalogues, FlasherConnectionAtConnect,
    ::testing::Values(
        ConnectionCase{"FpgaInterfaceOutOfRange", with_id(fpga_spi, "fpga-spi"), "fpgaflasher", "fpga-spi",
                       std::string(refused) +
                           "Connection \"fpga-spi\": parameter \"interface\" must be a number from 0 to 4, got \"7\""},
        ConnectionCase{"Stm32WithoutItsProductId", with_id(stm32_boot, "stm32-boot"), "stm32flasher", "stm32-boot",
                       std::string(refused) +
                           "Connection \"stm32-boot\": parameter \"pid\" must be a number or a numeric text, got nothing"},
        // The probe logs in with the same reader; a number where the flasher wants a numeric text
        // is refused here too, and the password is never shown.
        ConnectionCase{"DanteTimeoutGivenAsANumber", with_id(module_login(3000), "dante-telnet-flash"), "danteflasher",
                       "dante-telnet-flash",
                       std::string(refused) +
                           "Connection \"dante-telnet-flash\": parameter \"timeout\" must be a numeric text, got 3000"},
        // The FPGA flasher on the board's chip that discovery found: the catalogue's own "params"
        // (no "location") are replaced by what discovery read.
        ConnectionCase{"FpgaOnTheDiscoveredInterface", nullptr, "fpgaflasher", "uart-fpgaflash", std::nullopt},
        ConnectionCase{"DanteLoginAsTheFlasherReadsIt", with_id(module_login("3000"), "dante-telnet-flash"),
                       "danteflasher", "dante-telnet-flash", std::nullopt},
        // No flasher to read with: the update plan refuses the file when it is ticked.
        ConnectionCase{"UnknownMethodIsLeftToThePlan", with_id(fpga_spi, "fpga-spi"), "dummy", "fpga-spi", std::nullopt},
        ConnectionCase{"ConnectionTheModelLacksIsLeftToThePlan", nullptr, "fpgaflasher", "fpga-spi", std::nullopt}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace update_test
