// The update plan: the ticked files of the install package in row order, each with its connection,
// the variables substituted, and a missing connection refused by its id.
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "update/update_plan.hpp"

namespace {

using nlohmann::json;

// The URL keeps "$HOSTNAME" unresolved so that substitution has something to replace. Only a
// ticked entry gets a "local_path", as if it alone had been downloaded.
json file(const std::string& name, const std::string& connection, bool update = true) {
  json entry = {{"file", "http://$HOSTNAME/fw/" + name}, {"connection", connection}, {"update", update}};
  if (update) entry["local_path"] = "/cache/fw/" + name;
  return entry;
}

json device(const json& components) {
  return {{"model", "DX-200"},
          {"connections",
           json::array({{{"id", "uart-cli"}, {"params", {{"location", "1-4"}}}},
                        {{"id", "dante-telnet-flash"}, {"params", {{"hostname", "$HOSTNAME"}, {"port", "23"}}}}})},
          {"install", {{"version", "1.3.0"}, {"components", components}}}};
}

const VariableTable variables = {{"$HOSTNAME", "korvex-dx-1.local."}, {"$IP", "10.0.0.2"}};

TEST(UpdatePlan, TickedFilesInComponentKeyAndArrayOrder) {
  // A json object iterates its keys in sorted order, so "dante" is planned before "main" although
  // it is written second. Inside "main" the array order stands, and the unticked skip.bin drops
  // out between main.bin and boot.bin.
  const json record = device({{"main", json::array({file("main.bin", "uart-cli"), file("skip.bin", "uart-cli", false),
                                                    file("boot.bin", "uart-cli")})},
                              {"dante", json::array({file("dante.dnt", "dante-telnet-flash")})}});
  const UpdatePlan plan = plan_update(record, variables);
  std::vector<std::string> paths;
  for (const PlannedFile& planned : plan) paths.push_back(planned.local_path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/cache/fw/dante.dnt", "/cache/fw/main.bin", "/cache/fw/boot.bin"}));
  // Index 1 is main.bin, the first file after the single "dante" one.
  EXPECT_EQ(plan[1].connection["id"], "uart-cli");
}

TEST(UpdatePlan, VariablesAreSubstitutedInConnectionAndEntryButNotInTheRecord) {
  const json record = device({{"dante", json::array({file("dante.dnt", "dante-telnet-flash")})}});
  const UpdatePlan plan = plan_update(record, variables);
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(plan[0].connection["params"]["hostname"], "korvex-dx-1.local.");
  EXPECT_EQ(plan[0].entry["file"], "http://korvex-dx-1.local./fw/dante.dnt");
  // Connection 1 of the record is the login connection. It must still hold the variable, so that a
  // later plan can substitute other values.
  EXPECT_EQ(record["connections"][1]["params"]["hostname"], "$HOSTNAME");
}

TEST(UpdatePlan, MissingConnectionIsRefusedByItsIdEvenAfterGoodFiles) {
  // "a" sorts before "b", so a.bin can be planned before b.bin asks for a connection the device
  // lacks. The exception replaces the whole plan, and the good file is not returned alone.
  const json record = device({{"a", json::array({file("a.bin", "uart-cli")})},
                              {"b", json::array({file("b.bin", "uart-fpgaflash")})}});
  try {
    plan_update(record, variables);
    // Reached only when `plan_update` returns normally.
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "No device connection found for uart-fpgaflash");
  }
}

TEST(UpdatePlan, UntickedFileNeedsNeitherConnectionNorLocalPath) {
  // "nowhere" matches no connection of the device, and `file` gives an unticked entry no
  // "local_path", so either lookup would raise.
  const json record = device({{"main", json::array({file("a.bin", "nowhere", false)})}});
  EXPECT_TRUE(plan_update(record, variables).empty());
  EXPECT_TRUE(plan_update(json(), variables).empty()) << "no device, nothing to write";
}

TEST(UpdatePlan, TickedFileWithoutLocalPathRaisesTheJsonError) {
  json entry = file("a.bin", "uart-cli");
  // The connection exists, so the missing path is the one thing left to raise.
  entry.erase("local_path");
  EXPECT_THROW(plan_update(device({{"main", json::array({entry})}}), variables), json::out_of_range);
}

}  // namespace
