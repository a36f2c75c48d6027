// Hardware filtering of the firmware catalogue and the constrained device members.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/catalogue.hpp"
#include "config/config_document.hpp"
#include "tests/config/web_fixture.hpp"

namespace {

using nlohmann::json;

json file_entry(const std::string& file, json constraint = nullptr) {
  json entry = {{"file", file},          {"md5", "0123456789abcdef0123456789abcdef"},
                {"version", "1"},        {"description", "d"},
                {"method", "simulated"}, {"connection", "uart-cli"}};
  if (!constraint.is_null()) entry["hw_constraint"] = std::move(constraint);
  return entry;
}

ConfigDocument catalogue_with(const std::string& model, const json& firmware) {
  ConfigDocument config;
  config.load({{"devices", {{model, {{"firmware", firmware}}}}}}, 2);
  return config;
}

// The file names left in the model's firmware for the device.
std::vector<std::string> kept_files(const json& firmware) {
  std::vector<std::string> files;
  if (!firmware.is_object()) return files;
  for (const auto& package : firmware)
    for (const auto& entries : package["components"])
      for (const auto& entry : entries) files.push_back(entry["file"]);
  return files;
}

TEST(CompatibleFirmware, HardwareConstraintsKeepOrDropEntries) {
  struct Case {
    const char* name;
    json constraint;  // on device member "fpga"
    json fpga;        // the device's "fpga" member; null: the device has none
    bool kept;
  };
  const Case cases[] = {
      {"min met exactly", {{"min", 3}}, {{"hw", 3}}, true},
      {"min exceeded", {{"min", 3}}, {{"hw", 4}}, true},
      {"below min", {{"min", 3}}, {{"hw", 2}}, false},
      {"member missing", {{"min", 3}}, nullptr, true},
      {"member without hw", {{"min", 3}}, {{"fw", "1.0"}}, true},
      {"every array value must pass", {{"max", 4}}, {{"hw", {3, 5}}}, false},
      {"array within max", {{"max", 4}}, {{"hw", {3, 4}}}, true},
      {"empty array passes", {{"max", 4}}, {{"hw", json::array()}}, true},
      {"match number against text", {{"match", 3}}, {{"hw", "3"}}, false},
      {"match number against number", {{"match", 3}}, {{"hw", 3}}, true},
      {"match integer against floating", {{"match", 3}}, {{"hw", 3.0}}, true},
      {"match text against text", {{"match", "rev B"}}, {{"hw", "rev B"}}, true},
      {"match text differs", {{"match", "rev B"}}, {{"hw", "rev C"}}, false},
      {"min number against number text", {{"min", 3}}, {{"hw", "3"}}, true},
      {"min hex text against text", {{"min", "0x3"}}, {{"hw", "2"}}, false},
      {"min and max both met", {{"min", 2}, {"max", 4}}, {{"hw", 3}}, true},
      {"max broken though min met", {{"min", 2}, {"max", 4}}, {{"hw", 5}}, false},
      {"constraint that is no object", 5, {{"hw", 1}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json entries = {file_entry("constrained", {{"fpga", c.constraint}}), file_entry("free")};
    auto config = catalogue_with("M", {{"1.0", {{"components", {{"fpga", entries}}}}}});
    json device = {{"model", "M"}};
    if (!c.fpga.is_null()) device["fpga"] = c.fpga;

    const auto files = kept_files(compatible_firmware(config, device));

    const std::vector<std::string> expected =
        c.kept ? std::vector<std::string>{"constrained", "free"} : std::vector<std::string>{"free"};
    EXPECT_EQ(files, expected);
  }
}

TEST(CompatibleFirmware, EmptiedComponentsAndPackagesDisappear) {
  const json needs_rev5 = {{"fpga", {{"min", 5}}}};
  const json firmware = {
      {"1.0", {{"components", {{"fpga", {file_entry("a", needs_rev5)}}}}}},
      {"1.1", {{"components", {{"fpga", {file_entry("b", needs_rev5)}}, {"mcu", {file_entry("c")}}}}}},
      {"1.2", {{"components", {{"mcu", json::array()}}}}},
      {"1.3", {{"notes", "no components"}}},
  };
  auto config = catalogue_with("M", firmware);
  const json device = {{"model", "M"}, {"fpga", {{"hw", 3}}}};

  const json result = compatible_firmware(config, device);

  EXPECT_EQ(result, json({{"1.1", {{"components", {{"mcu", {file_entry("c")}}}}}}}));
  EXPECT_EQ(config.devices()["M"]["firmware"], firmware) << "the catalogue itself must stay as it was";
}

TEST(CompatibleFirmware, NoModelOrUnknownModelGivesNull) {
  const json firmware = {{"1.0", {{"components", {{"mcu", {file_entry("c")}}}}}}};
  auto config = catalogue_with("", firmware);
  EXPECT_TRUE(compatible_firmware(config, {{"model", ""}}).is_null());
  EXPECT_TRUE(compatible_firmware(config, {{"serial", "1"}}).is_null());
  EXPECT_TRUE(compatible_firmware(config, json::array()).is_null());
  EXPECT_TRUE(compatible_firmware(config, {{"model", "Other"}}).is_null());
}

TEST(CompatibleFirmware, ConversionErrorsLeaveTheFilter) {
  auto config = catalogue_with("M", {{"1.0", {{"components", {{"fpga", {file_entry("a", {{"fpga", {{"min", 3}}}})}}}}}}});
  EXPECT_THROW(compatible_firmware(config, {{"model", "M"}, {"fpga", {{"hw", "rev"}}}}), std::invalid_argument);
  EXPECT_THROW(compatible_firmware(config, {{"model", "M"}, {"fpga", {{"hw", {{"x", 1}}}}}}), std::runtime_error);
}

TEST(HwConstraintKeys, SortedWithoutDuplicates) {
  const json firmware = {
      {"1.0", {{"components", {{"fpga", {file_entry("a", {{"mcu", {{"min", 1}}}, {"fpga", {{"min", 1}}}})}}}}}},
      {"1.1", {{"components", {{"fpga", {file_entry("b", {{"fpga", {{"max", 9}}}}), file_entry("c")}},
                               {"mcu", {file_entry("d", {{"Board", {{"match", "A"}}}})}}}}}},
  };
  auto config = catalogue_with("M", firmware);
  EXPECT_EQ(hw_constraint_keys(config, "M"), (std::vector<std::string>{"Board", "fpga", "mcu"}));
  EXPECT_TRUE(hw_constraint_keys(config, "Unknown").empty());
}

class CatalogueIncludeTest : public WebFixture {};

TEST_F(CatalogueIncludeTest, ModelIncludesAreFetchedCompletelyOnFirstUseOnly) {
  // A chain of three documents: resolving the model must follow it to the end.
  put("/m/m.json", R"({"connections": [], "#include": ["$BASEURL/more/m2.json"]})");
  put("/m/more/m2.json", R"({"#include": ["$BASEURL/m3.json"]})");
  put("/m/more/m3.json", json({{"firmware", {{"2.0", {{"components", {{"mcu", {file_entry("x", {{"mcu", {{"min", 1}}}})}}}}}}}}}).dump());
  ConfigDocument config;
  config.load({{"devices", {{"M", {{"#include", {url("/m/m.json")}}}}}}}, 2);
  ASSERT_EQ(server().request_count("/m/m.json"), 0);

  const json device = {{"model", "M"}, {"mcu", {{"hw", 1}}}};
  EXPECT_EQ(sorted_versions(compatible_firmware(config, device)), std::vector<std::string>{"2.0"});
  EXPECT_EQ(sorted_versions(compatible_firmware(config, device)), std::vector<std::string>{"2.0"});
  EXPECT_EQ(hw_constraint_keys(config, "M"), std::vector<std::string>{"mcu"});
  for (const char* path : {"/m/m.json", "/m/more/m2.json", "/m/more/m3.json"}) {
    EXPECT_EQ(server().request_count(path), 1) << path;
  }
}

}  // namespace
