#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "config/diagnostics.hpp"
#include "flashers/dummy_flasher.hpp"
#include "flashers/flasher_factory.hpp"
#include "flashers/fpga_flasher.hpp"
#include "flashers/stm32/stm32_flasher.hpp"

namespace {

using nlohmann::json;

const json dante_connection = json::parse(R"({"id": "dante-telnet-flash", "type": "telnet",
    "params": {"hostname": "192.0.2.20", "port": 23, "username": "root", "password": "s3cret-pw",
               "tftp_port": 69, "timeout": "1000"}})");
const json ftdi_connection = json::parse(R"({"id": "uart-fpgaflash", "type": "ftdi",
    "params": {"vid": "0x0403", "pid": 24592, "interface": "2", "location": "1-2.3"}})");

enum class Outcome { Dummy, Fpga, Stm32, NotInThisBuild, JsonTypeError, ConversionError };

struct FactoryCase {
  std::string name;
  json connection;
  json component;
  Outcome outcome;
  std::string method = {};  // named by the NotInThisBuild error; the device name for Stm32
};

void PrintTo(const FactoryCase& c, std::ostream* os) { *os << c.name; }

class Factory : public ::testing::TestWithParam<FactoryCase> {};

// The real flashers raise a clear error naming their method until they are part of the build;
// their rows then become the parameter cases ("timeout" "1000" vs 1000, "vid" "0x0403" vs 1027).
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
    case Outcome::NotInThisBuild:
      try {
        make_flasher(c.connection, c.component);
        ADD_FAILURE() << "no error for " << c.method;
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "The flasher \"" + c.method + "\" is not part of this build");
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
        FactoryCase{"Dante", dante_connection, {{"method", "danteflasher"}}, Outcome::NotInThisBuild, "danteflasher"},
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
