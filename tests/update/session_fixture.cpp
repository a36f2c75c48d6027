/*
 * Builds the JSON records that discovery would return and sets up a session that runs on scripted
 * answers. The constructor hands the session two lambdas over the fixture's own members: a test
 * steers them through `found`, `fails` and `probe_answer`, then reads `methods_run` and `probed`.
 * `load` fills the config the session was built on, and `detect` then puts a board into that
 * session.
 */
#include "tests/update/session_fixture.hpp"

#include <stdexcept>
#include <utility>

namespace update_test {

using nlohmann::json;

json board_record(const std::string& model, const std::string& fpga_hw, const json& fpga_fw) {
  json fpga = {{"hw", fpga_hw}};
  // A null version leaves "fw" out altogether, so the board reports no version instead of a null
  // one.
  if (!fpga_fw.is_null()) fpga["fw"] = fpga_fw;
  json record = {{"model", model}, {"web", {{"fw", "0.9.1"}}}, {"fpga", fpga}};
  for (const auto& [id, interface] : {std::pair{"uart-cli", "1"}, std::pair{"uart-fpgaflash", "2"}}) {
    // The first push_back turns the missing "connections" value from null into an array.
    record["connections"].push_back(
        {{"id", id},
         {"type", "ftdi"},
         {"checked", true},
         {"params", {{"vid", "0x0403"}, {"pid", "0x6010"}, {"interface", interface}, {"location", "1-4"}}}});
  }
  return record;
}

json module_record(const std::string& model, const std::string& hostname, const std::string& ip) {
  return {{"model", model},
          {"connections",
           json::array({{{"id", "net-discovery"},
                         {"type", "mdns"},
                         {"checked", true},
                         {"params", {{"SRV", "_netaudio-cmc._udp.local"}, {"hostname", hostname}, {"ip", ip}}}}})}};
}

json dante_connection() {
  return {{"id", "dante-telnet-flash"},
          {"params", {{"hostname", "$HOSTNAME"}, {"port", "23"}, {"username", "root"}, {"password", "secret"}}}};
}

// `session` is constructed before `found`, `fails`, `methods_run`, `probed` and `probe_answer`, so
// the lambdas may run only once the whole fixture exists.
SessionTest::SessionTest()
    : session(config, DeviceAccess{[this](ConfigDocument&, VariableTable&, const json& entry, std::stop_token) {
                                     const std::string id = entry.at("id").get<std::string>();
                                     // Recorded before the failure lookup, so a method that raises
                                     // is still listed.
                                     methods_run.push_back(id);
                                     if (const auto error = fails.find(id); error != fails.end()) {
                                       throw std::runtime_error(error->second);
                                     }
                                     const auto answer = found.find(id);
                                     return answer == found.end() ? json() : answer->second;
                                   },
                                   [this](const json& description, int, std::stop_token) {
                                     probed.push_back(description);
                                     return probe_answer(description);
                                   }}) {}

void SessionTest::load(const json& devices) {
  const json document = {
      {"autoconnect",
       json::array({{{"id", "uart-*"}, {"hint", "Looking for USB devices..."}},
                    {{"id", "net-discovery"}, {"hint", "Looking for network devices..."}}})},
      {"pages", json::array()},
      {"devices", devices}};
  config.load(document, 0);
}

void SessionTest::detect(const json& record) {
  // A failed ASSERT returns from this helper only: the record is then not accepted, but the
  // calling test goes on.
  ASSERT_TRUE(session.choose(record).connected());
  session.accept_detected();
}

}  // namespace update_test
