/*
 * Builds catalogue and rig JSON from small functions, so that tests share one shape of it. A
 * firmware set is one package per version, and each file in a package names the connection
 * "uart-cli", which uart_connections defines: the two ids must stay equal.
 */
#include "tests/support/test_catalogue.hpp"

namespace test_support {

using nlohmann::json;

json firmware_package(const std::string& version) {
  const auto entry = [&](const std::string& name, const std::string& description) {
    // Name and version make the file name: "fpga" and "1.3.0" give fpga-1.3.0.bin.
    json file = {{"file", "http://127.0.0.1:1/fw/" + name + "-" + version + ".bin"},
                 {"md5", "0123456789abcdef0123456789abcdef"},
                 {"version", version},
                 {"description", description},
                 {"method", "simulated"},
                 {"step_ms", 1},
                 {"connection", "uart-cli"}};
    // Only the FPGA file is constrained, so the "main" files fit a board of any hardware.
    if (name == "fpga") file["hw_constraint"] = {{"fpga", {{"min", 2}}}};
    return file;
  };
  return {{"components",
           {{"fpga", json::array({entry("fpga", "FPGA image")})},
            {"main", json::array({entry("main", "Controller"), entry("boot", "Controller boot loader")})}}}};
}

json firmware_set(const std::vector<std::string>& versions) {
  // Starting from an object makes an empty list give {} and not null.
  json set = json::object();
  for (const std::string& version : versions) set[version] = firmware_package(version);
  return set;
}

json uart_connections() {
  const auto connection = [](const char* id, const char* interface) {
    return json{{"id", id}, {"type", "ftdi"}, {"params", {{"vid", "0x0403"}, {"pid", "0x6010"}, {"interface", interface}}}};
  };
  return json::array({connection("uart-cli", "1"), connection("uart-fpgaflash", "2")});
}

json board_cli_scenario(const json& board) {
  // Works on a copy; a "model" the caller passed is overwritten.
  json interface = board;
  interface["model"] = "board-cli";
  return {{"timing", false},
          {"chips", json::array({{{"vid", "0x0403"},
                                  {"pid", "0x6010"},
                                  {"bus", 1},
                                  {"ports", {2, 3}},
                                  {"interfaces", {{"A", interface}, {"B", {{"model", "none"}}}}}}})}};
}

}  // namespace test_support
