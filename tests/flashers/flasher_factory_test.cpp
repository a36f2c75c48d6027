#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "config/diagnostics.hpp"
#include "flashers/dummy_flasher.hpp"
#include "flashers/flasher_factory.hpp"
#include "flashers/fpga/fpga_flasher.hpp"
#include "flashers/stm32/stm32_flasher.hpp"

namespace {

using nlohmann::json;

const json dante_connection = json::parse(R"({"id": "dante-telnet-flash", "type": "telnet",
    "params": {"hostname": "127.0.0.1", "port": 1, "username": "root", "password": "s3cret-pw",
               "tftp_port": 69, "timeout": "1000"}})");
const json ftdi_connection = json::parse(R"({"id": "uart-fpgaflash", "type": "ftdi",
    "params": {"vid": "0x0403", "pid": 24592, "interface": "2", "location": "1-2.3"}})");

enum class Outcome { Dummy, Fpga, Stm32, JsonTypeError, ConversionError };

struct FactoryCase {
  std::string name;
  json connection;
  json component;
  Outcome outcome;
  std::string method = {};  // the device name handed to the STM32 client
};

void PrintTo(const FactoryCase& c, std::ostream* os) { *os << c.name; }

class Factory : public ::testing::TestWithParam<FactoryCase> {};

// Each method builds its flasher from the connection's parameters, converted as the catalogue
// writes them ("vid" "0x0403" or 1027; "timeout" only as text).
TEST_P(Factory, BuildsTheFlasherTheMethodNames) {
  const FactoryCase& c = GetParam();
  ::testing::internal::CaptureStdout();
  switch (c.outcome) {
    case Outcome::Dummy: {
      auto flasher = make_flasher(c.connection, c.component);
      EXPECT_NE(dynamic_cast<DummyFlasher*>(flasher.get()), nullptr);
      break;
    }
    case Outcome::Fpga: {
      auto flasher = make_flasher(c.connection, c.component);
      EXPECT_NE(dynamic_cast<FpgaFlasher*>(flasher.get()), nullptr);
      break;
    }
    case Outcome::Stm32: {
      auto flasher = make_flasher(c.connection, c.component);
      auto* stm32 = dynamic_cast<Stm32Flasher*>(flasher.get());
      ASSERT_NE(stm32, nullptr);
      EXPECT_EQ(stm32->device(), c.method);
      break;
    }
    case Outcome::ConversionError:
      try {
        make_flasher(c.connection, c.component);
        ADD_FAILURE() << "no error";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "json_utils::to<int>: unsupported JSON type");
      }
      break;
    case Outcome::JsonTypeError:
      EXPECT_THROW(make_flasher(c.connection, c.component), json::type_error);
      break;
  }
  ::testing::internal::GetCapturedStdout();
}

INSTANTIATE_TEST_SUITE_P(
    Methods, Factory,
    ::testing::Values(
        FactoryCase{"NoMethodIsDummy", ftdi_connection, json::parse(R"({"connection": "uart-cli"})"), Outcome::Dummy},
        FactoryCase{"EmptyComponentIsDummy", json::object(), json::object(), Outcome::Dummy},
        FactoryCase{"NullComponentIsDummy", json(), json(), Outcome::Dummy},
        FactoryCase{"OtherMethodIsDummy", json::object(), {{"method", "dummy"}}, Outcome::Dummy},
        FactoryCase{"MethodSpelledOtherwiseIsDummy", dante_connection, {{"method", "DanteFlasher"}}, Outcome::Dummy},
        FactoryCase{"MethodNumberIsDummy", json::object(), {{"method", 3}}, Outcome::Dummy},
        FactoryCase{"DanteTimeoutAsNumberIsTypeError",
                    json::parse(R"({"params": {"hostname": "127.0.0.1", "port": 1, "timeout": 1000}})"),
                    {{"method", "danteflasher"}}, Outcome::JsonTypeError},
        FactoryCase{"Fpga", ftdi_connection, {{"method", "fpgaflasher"}}, Outcome::Fpga},
        FactoryCase{"FpgaWithoutVid", json::object(), {{"method", "fpgaflasher"}}, Outcome::ConversionError},
        FactoryCase{"Stm32VidAsText", ftdi_connection, {{"method", "stm32flasher"}}, Outcome::Stm32,
                    "0x0403:0x6010:2/1-2.3"},
        FactoryCase{"Stm32VidAsNumber",
                    json::parse(R"({"params": {"vid": 1027, "pid": "0x6010", "interface": 2, "location": "1-2.3"}})"),
                    {{"method", "stm32flasher"}}, Outcome::Stm32, "0x0403:0x6010:2/1-2.3"},
        FactoryCase{"ComponentArrayIsTypeError", json::object(), json::array({"danteflasher"}),
                    Outcome::JsonTypeError}),
    [](const auto& info) { return info.param.name; });

TEST(FactoryDiagnostics, PrintsConnectionThenComponentWithThePasswordMasked) {
  const json component = {{"method", "danteflasher"}, {"connection", "dante-telnet-flash"}};
  ::testing::internal::CaptureStdout();
  EXPECT_ANY_THROW(make_flasher(dante_connection, component));
  const std::string out = ::testing::internal::GetCapturedStdout();

  json masked = dante_connection;
  masked["params"]["password"] = diagnostics::password_mask;
  EXPECT_EQ(out, "\n\n" + masked.dump() + "\n\n" + "\n\n" + component.dump() + "\n\n");
  EXPECT_EQ(out.find("s3cret-pw"), std::string::npos);
}

}  // namespace
