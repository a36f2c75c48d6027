// The flasher factory: which "method" builds which flasher, the refusal of every other method, the
// simulating flasher's step, and one reading of the connection's parameters shared with the
// connection check.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/diagnostics.hpp"
#include "devices/connection/connection.hpp"
#include "devices/probe_connection.hpp"
#include "flashers/dante/dante_flasher.hpp"
#include "flashers/dummy_flasher.hpp"
#include "flashers/flasher_factory.hpp"
#include "flashers/fpga/fpga_flasher.hpp"
#include "flashers/stm32/stm32_flasher.hpp"
#include "tests/flashers/dante/dante_module.hpp"
#include "tests/support/ports.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The timeout is written as text because a bare number is refused for it, while port and tftp_port
// may be numbers. The password is a distinctive string so that the diagnostics test below can
// search the printed output for it.
const json dante_connection = json::parse(R"({"id": "dante-telnet-flash", "type": "telnet",
    "params": {"hostname": "127.0.0.1", "port": 1, "username": "root", "password": "s3cret-pw",
               "tftp_port": 69, "timeout": "1000"}})");
// Mixes the accepted spellings on purpose: vid as hex text, pid as a plain number (24592 is
// 0x6010) and interface as decimal text. Stm32VidAsText expects them all normalised to
// "0x0403:0x6010:2/1-2.3".
const json ftdi_connection = json::parse(R"({"id": "uart-fpgaflash", "type": "ftdi",
    "params": {"vid": "0x0403", "pid": 24592, "interface": "2", "location": "1-2.3"}})");

// Selects the branch of the test body. The first three values expect a flasher of one concrete
// type, the last two an exception of one type with an exact text.
enum class FactoryOutcome { Simulated, Fpga, Stm32, FlasherError, ParamError };

struct FactoryCase {
  std::string name;
  json connection;
  json component;
  FactoryOutcome outcome;
  // The default lets the Fpga cases leave it out, since their branch does not read it.
  std::string detail = {};  // the simulating flasher's step, the STM32 client's device or the error text
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FactoryCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const FactoryCase& c, std::ostream* os) { *os << c.name; }

class Factory : public ::testing::TestWithParam<FactoryCase> {};

// Each known method builds its flasher from the connection's parameters; any other method, or
// none, is refused before anything runs.
TEST_P(Factory, BuildsTheFlasherTheMethodNamesOrRefuses) {
  const FactoryCase& c = GetParam();
  ::testing::internal::CaptureStdout();
  // Stdout is captured around the whole switch because make_flasher prints both descriptions,
  // which would otherwise clutter the test log.
  switch (c.outcome) {
    case FactoryOutcome::Simulated: {
      auto flasher = make_flasher(c.connection, c.component);
      // The factory returns the interface type, so the cast is what proves which class was built.
      // It gives null for any other class, hence the ASSERT before the pointer is used.
      auto* simulated = dynamic_cast<DummyFlasher*>(flasher.get());
      ASSERT_NE(simulated, nullptr);
      // The step is compared as decimal text so that it fits the shared detail field: "0x10" in
      // the entry must come out as "16", and an entry without step_ms as "100".
      EXPECT_EQ(std::to_string(simulated->step().count()), c.detail);
      break;
    }
    case FactoryOutcome::Fpga: {
      auto flasher = make_flasher(c.connection, c.component);
      // Only the type is checked here; the parameter values the flasher took are not compared.
      EXPECT_NE(dynamic_cast<FpgaFlasher*>(flasher.get()), nullptr);
      break;
    }
    case FactoryOutcome::Stm32: {
      auto flasher = make_flasher(c.connection, c.component);
      auto* stm32 = dynamic_cast<Stm32Flasher*>(flasher.get());
      ASSERT_NE(stm32, nullptr);
      // The device text joins vid, pid, interface and location, so this one comparison shows that
      // each parameter was read and converted, whether it came as text or as a number.
      EXPECT_EQ(stm32->device(), c.detail);
      break;
    }
    case FactoryOutcome::FlasherError:
      try {
        make_flasher(c.connection, c.component);
        // Reached only when the factory accepted what it should refuse. An exception of another
        // type is not caught here and fails the test through GoogleTest itself.
        ADD_FAILURE() << "no error";
      } catch (const IFlasher::Error& e) {
        EXPECT_EQ(e.what(), c.detail);
        // No phase is set because no flashing run has begun, and the expected texts accordingly
        // carry no phase prefix.
        EXPECT_FALSE(e.phase().has_value());
      }
      break;
    // Bad connection parameters are reported with their own exception type, apart from the flasher
    // errors above, so a case must also name the right kind of refusal.
    case FactoryOutcome::ParamError:
      try {
        make_flasher(c.connection, c.component);
        ADD_FAILURE() << "no error";
      } catch (const ConnectionParamError& e) {
        EXPECT_EQ(e.what(), c.detail);
      }
      break;
  }
  ::testing::internal::GetCapturedStdout();
}

// Shared by the cases where no method can be read: the member is absent or null, or the entry is
// empty, null or an array rather than an object.
const std::string no_method = "The file entry names no flasher method";

// The step cases mark the edges of the range: 0 is accepted, 1001 and "-1" are refused. Refused
// values are quoted as JSON, so text keeps its quotes in the message and a number has none.
// Parameter errors name the connection by its id, or say "Connection description" when it has
// none. The last argument turns each name into part of the test's name, so names must be unique
// and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Methods, Factory,
    ::testing::Values(
        FactoryCase{"NoMethodIsRefused", ftdi_connection, {{"connection", "uart-cli"}}, FactoryOutcome::FlasherError, no_method},
        FactoryCase{"NullMethodIsRefused", ftdi_connection, {{"method", nullptr}}, FactoryOutcome::FlasherError, no_method},
        FactoryCase{"EmptyEntryIsRefused", json::object(), json::object(), FactoryOutcome::FlasherError, no_method},
        FactoryCase{"NullEntryIsRefused", json(), json(), FactoryOutcome::FlasherError, no_method},
        FactoryCase{"EntryArrayIsRefused", json::object(), json::array({"simulated"}), FactoryOutcome::FlasherError,
                    no_method},
        FactoryCase{"OtherMethodIsRefused", json::object(), {{"method", "dummy"}}, FactoryOutcome::FlasherError,
                    R"(No flasher is known for method "dummy")"},
        FactoryCase{"MethodSpelledOtherwiseIsRefused", dante_connection, {{"method", "DanteFlasher"}},
                    FactoryOutcome::FlasherError, R"(No flasher is known for method "DanteFlasher")"},
        FactoryCase{"MethodNumberIsRefused", json::object(), {{"method", 3}}, FactoryOutcome::FlasherError,
                    "No flasher is known for method 3"},
        FactoryCase{"Simulated", json::object(), {{"method", "simulated"}}, FactoryOutcome::Simulated, "100"},
        FactoryCase{"SimulatedStepAsNumber", json::object(), {{"method", "simulated"}, {"step_ms", 1}},
                    FactoryOutcome::Simulated, "1"},
        FactoryCase{"SimulatedStepAsText", json(), {{"method", "simulated"}, {"step_ms", "0x10"}}, FactoryOutcome::Simulated,
                    "16"},
        FactoryCase{"SimulatedStepZero", json(), {{"method", "simulated"}, {"step_ms", 0}}, FactoryOutcome::Simulated, "0"},
        FactoryCase{"SimulatedStepAboveASecond", json(), {{"method", "simulated"}, {"step_ms", 1001}},
                    FactoryOutcome::FlasherError, R"(The file entry's "step_ms" must be a number from 0 to 1000, got 1001)"},
        FactoryCase{"SimulatedStepNegative", json(), {{"method", "simulated"}, {"step_ms", "-1"}},
                    FactoryOutcome::FlasherError, R"(The file entry's "step_ms" must be a number from 0 to 1000, got "-1")"},
        FactoryCase{"SimulatedStepBoolean", json(), {{"method", "simulated"}, {"step_ms", true}},
                    FactoryOutcome::FlasherError, R"(The file entry's "step_ms" must be a number from 0 to 1000, got true)"},
        FactoryCase{"DanteTimeoutAsNumberIsRefused",
                    json::parse(R"({"id": "dante-telnet-flash", "params": {"hostname": "127.0.0.1", "port": 1,
                                   "username": "root", "password": "pw", "tftp_port": 69, "timeout": 1000}})"),
                    {{"method", "danteflasher"}}, FactoryOutcome::ParamError,
                    R"(Connection "dante-telnet-flash": parameter "timeout" must be a numeric text, got 1000)"},
        FactoryCase{"DantePasswordMissing",
                    json::parse(R"({"id": "dante-telnet-flash", "params": {"hostname": "127.0.0.1", "port": 1}})"),
                    {{"method", "danteflasher"}}, FactoryOutcome::ParamError,
                    R"(Connection "dante-telnet-flash": parameter "username" must be a text, got nothing)"},
        FactoryCase{"Fpga", ftdi_connection, {{"method", "fpgaflasher"}}, FactoryOutcome::Fpga},
        FactoryCase{"FpgaWithoutLocationTakesTheFirstChip",
                    json::parse(R"({"params": {"vid": 1027, "pid": 24592, "interface": 1}})"),
                    {{"method", "fpgaflasher"}}, FactoryOutcome::Fpga},
        FactoryCase{"FpgaWithoutVid", json::parse(R"({"id": "fpga", "params": {"pid": 1}})"),
                    {{"method", "fpgaflasher"}}, FactoryOutcome::ParamError,
                    R"(Connection "fpga": parameter "vid" must be a number or a numeric text, got nothing)"},
        FactoryCase{"FpgaWithoutParams", json::object(), {{"method", "fpgaflasher"}}, FactoryOutcome::ParamError,
                    R"(Connection description: member "params" must be an object, got nothing)"},
        FactoryCase{"Stm32VidAsText", ftdi_connection, {{"method", "stm32flasher"}}, FactoryOutcome::Stm32,
                    "0x0403:0x6010:2/1-2.3"},
        FactoryCase{"Stm32VidAsNumber",
                    json::parse(R"({"params": {"vid": 1027, "pid": "0x6010", "interface": 2, "location": "1-2.3"}})"),
                    {{"method", "stm32flasher"}}, FactoryOutcome::Stm32, "0x0403:0x6010:2/1-2.3"},
        FactoryCase{"Stm32InterfaceOutOfRange",
                    json::parse(R"({"id": "uart-cli", "params": {"vid": 1027, "pid": 1, "interface": 7}})"),
                    {{"method", "stm32flasher"}}, FactoryOutcome::ParamError,
                    R"(Connection "uart-cli": parameter "interface" must be a number from 0 to 4, got 7)"}),
    [](const auto& info) { return info.param.name; });

TEST(FactoryDiagnostics, PrintsConnectionThenComponentWithThePasswordMasked) {
  const json component = {{"method", "danteflasher"}, {"connection", "dante-telnet-flash"}};
  ::testing::internal::CaptureStdout();
  // The call has to throw, yet the output is compared in full afterwards, so both descriptions
  // must be printed before the failure.
  EXPECT_ANY_THROW(make_flasher(dante_connection, component));
  const std::string out = ::testing::internal::GetCapturedStdout();

  // Only the password differs from the input; every other member must be printed unchanged. The
  // comparison with dump() works because this JSON type keeps its keys sorted.
  json masked = dante_connection;
  masked["params"]["password"] = diagnostics::password_mask;
  // Each description has two newlines before and after it, which makes four in a row between the
  // two.
  EXPECT_EQ(out, "\n\n" + masked.dump() + "\n\n" + "\n\n" + component.dump() + "\n\n");
  // Checked on its own because the expected text above takes its mask from the same constant as
  // the diagnostics.
  EXPECT_EQ(out.find("s3cret-pw"), std::string::npos);
}

// What became of one description, in the connection check and in the factory: "reached" or
// "built", or the parameter error's text.
std::string probe_outcome(const json& description) {
  try {
    // "not reached" is an ordinary result: the parameters were accepted but the check did not
    // succeed. Exceptions other than a parameter error are left to fail the test.
    return probe_connection(description, 1000) ? "reached" : "not reached";
  } catch (const ConnectionParamError& error) {
    return error.what();
  }
}

// Captures stdout itself, and GoogleTest allows one stdout capture at a time, so a caller must end
// its own capture first.
std::string factory_outcome(const json& description, const json& component) {
  ::testing::internal::CaptureStdout();
  std::string outcome;
  try {
    // The flasher is a temporary, destroyed at the end of this statement, so it is gone before the
    // next shape is tried.
    outcome = make_flasher(description, component) ? "built" : "nothing";
  } catch (const ConnectionParamError& error) {
    // Kept without a prefix so that it can be compared letter for letter with the text from
    // probe_outcome.
    outcome = error.what();
  } catch (const std::exception& error) {
    outcome = std::string("flasher error: ") + error.what();
  }
  ::testing::internal::GetCapturedStdout();
  return outcome;
}

// One change to an otherwise valid description: value replaces params[member], and member is also
// the parameter name expected in the error.
struct Shape {
  std::string name;
  std::string member;
  json value;
  bool accepted;
};

// A catalogue's "dante-telnet-flash" connection in the shapes it may take: what the search page's
// check accepts, the flasher accepts, and what one refuses the other refuses with the same text.
TEST(ProbeAndFactory, AcceptAndRefuseTheSameDanteConnections) {
  dante_test::Module module({"--platform", "armv7"});
  SKIP_WITHOUT(module);
  // The base description must really work, since the accepted shapes have to reach the module and
  // not merely pass the parameter checks.
  const json valid = module.connection(test_support::free_udp_port());
  const std::vector<Shape> shapes = {
      {"AsWritten", "port", module.port(), true},
      {"PortAsText", "port", std::to_string(module.port()), true},
      {"TftpPortAsHexText", "tftp_port", "0x1A85", true},
      {"TimeoutAsNumber", "timeout", 3000, false},
      {"PortBoolean", "port", true, false},
      {"HostnameNumber", "hostname", 127001, false},
      {"PasswordNumber", "password", 1234, false},
  };
  for (const Shape& shape : shapes) {
    // A fresh copy for each shape keeps one shape's bad value out of the next.
    json description = valid;
    description["params"][shape.member] = shape.value;
    const std::string probed = probe_outcome(description);
    const std::string built = factory_outcome(description, {{"method", "danteflasher"}});
    if (shape.accepted) {
      EXPECT_EQ(probed, "reached") << shape.name;
      EXPECT_EQ(built, "built") << shape.name;
    } else {
      // rfind with position 0 tests only the start of the text, giving 0 on a match and npos
      // otherwise. The ending is left open because it depends on the parameter's type and value.
      EXPECT_EQ(probed.rfind(R"(Connection "dante-telnet-flash": parameter ")" + shape.member + "\" must be ", 0), 0u)
          << shape.name << ": " << probed;
      // Compares the whole text, including the ending the prefix check leaves open.
      EXPECT_EQ(built, probed) << shape.name;
    }
  }
}

// The board's "uart-cli" connection checked by the search page and handed to the STM32 flasher:
// the same parameter errors, and what the check reads the flasher reads.
TEST(ProbeAndFactory, RefuseTheSameFtdiConnections) {
  const json valid = {{"id", "uart-cli"},
                      {"params", {{"vid", "0x0403"}, {"pid", "0x6010"}, {"interface", "1"}, {"location", "9-9"}}}};
  // 0x10000 is 65536, one above the largest 16-bit id.
  const std::vector<Shape> shapes = {
      {"VidAsNumber", "vid", 1027, true},          {"InterfaceAsNumber", "interface", 1, true},
      {"VidBoolean", "vid", true, false},          {"PidAboveFFFF", "pid", 0x10000, false},
      {"InterfaceText", "interface", "A", false}, {"LocationNumber", "location", 99, false},
  };
  for (const Shape& shape : shapes) {
    json description = valid;
    description["params"][shape.member] = shape.value;
    ::testing::internal::CaptureStdout();
    // This capture ends before factory_outcome starts its own.
    const std::string probed = probe_outcome(description);
    ::testing::internal::GetCapturedStdout();
    const std::string built = factory_outcome(description, {{"method", "stm32flasher"}});
    if (shape.accepted) {
      EXPECT_EQ(probed, "not reached") << shape.name << ": no chip is plugged in at 9-9";
      // Building succeeds with no chip at that location, so the STM32 flasher does not need its
      // device until later.
      EXPECT_EQ(built, "built") << shape.name;
    } else {
      EXPECT_EQ(probed.rfind(R"(Connection "uart-cli": parameter ")" + shape.member + "\" must be ", 0), 0u)
          << shape.name << ": " << probed;
      EXPECT_EQ(built, probed) << shape.name;
    }
  }
}

}  // namespace
