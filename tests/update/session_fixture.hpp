#pragma once
// A device session over a catalogue in memory, with discovery and probes played by the test: each
// "autoconnect" method answers with the collection the test gives for its "id", and every probe is
// recorded and answered by `probe_answer`.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config_document.hpp"
#include "tests/support/test_catalogue.hpp"
#include "update/device_session.hpp"

namespace update_test {

using test_support::firmware_package;
using test_support::firmware_set;
using test_support::uart_connections;

// A board's record as the "uart-*" method makes it: identity plus its two checked UART connections.
nlohmann::json board_record(const std::string& model, const std::string& fpga_hw, const nlohmann::json& fpga_fw);
// A network module's record as the "net-discovery" method makes it.
nlohmann::json module_record(const std::string& model, const std::string& hostname, const std::string& ip);
// The login connection of a network module, its host written as "$HOSTNAME".
nlohmann::json dante_connection();

class SessionTest : public ::testing::Test {
 protected:
  SessionTest();

  // Loads the document: the two methods "uart-*" and "net-discovery" and the given catalogue.
  void load(const nlohmann::json& devices);
  // Connects a board of the model (as the search does) and accepts it as detected.
  void detect(const nlohmann::json& record);

  ConfigDocument config;
  DeviceSession session;
  // The collection each method answers with, by the method's "id"; null when absent.
  std::map<std::string, nlohmann::json> found;
  // The error each method raises instead, by the method's "id".
  std::map<std::string, std::string> fails;
  // The "id" of each method, in the order they ran.
  std::vector<std::string> methods_run;
  // Every description probed, as the prober received it.
  std::vector<nlohmann::json> probed;
  std::function<bool(const nlohmann::json&)> probe_answer = [](const nlohmann::json&) { return true; };
};

}  // namespace update_test
