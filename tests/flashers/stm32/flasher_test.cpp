// Stm32Flasher through the rig: the whole update as the wizard runs it, its progress reports and
// the error text of a failed run. The flasher restores standard output and error before it
// returns, so the assertions below print as usual.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "flashers/flasher_factory.hpp"
#include "flashers/stm32/stm32_flasher.hpp"
#include "tests/flashers/stm32/stm32_rig.hpp"

using stm32_rig::TempFile;

namespace {

struct Report {
  IFlasher::State state;
  int per_mille;
  int done;
  int total;
};

class Stm32FlasherTest : public testing::Test {
 protected:
  Stm32Flasher m_flasher{0x0403, 0x6010, 2, "1-2.3"};
  std::mutex m_mutex;
  std::vector<Report> m_reports;

  void SetUp() override {
    m_flasher.m_progress_callback = [this](IFlasher::State s, int pm, int done, int total, bool) {
      std::lock_guard lock(m_mutex);
      m_reports.push_back({s, pm, done, total});
    };
  }

  // Runs the flash and returns the exception text ("" when it succeeded).
  std::string flash(const std::string& path) {
    try {
      EXPECT_TRUE(m_flasher.flash(path, CancelToken{}));
      return "";
    } catch (const std::runtime_error& e) {
      return e.what();
    }
  }
};

}  // namespace

TEST_F(Stm32FlasherTest, UpdatesRawAndHexImagesWithRisingProgress) {
  EXPECT_EQ(m_flasher.device(), "0x0403:0x6010:2/1-2.3");
  const std::string image = stm32_rig::counting_image(5000);
  for (const bool as_hex : {false, true}) {
    stm32_rig::plug();
    m_reports.clear();
    TempFile file(as_hex ? stm32_rig::intel_hex(image, 0x08000000) : image, as_hex ? ".hex" : ".bin");
    ASSERT_EQ(flash(file.path()), "") << as_hex;
    const auto chip = stm32_rig::chip_report();
    EXPECT_EQ(chip["flash"]["image_hex"], stm32_rig::to_hex(image));
    EXPECT_EQ(chip["go"].size(), 1u);  // the reset stub ran
    EXPECT_EQ(chip["state"], "application");

    ASSERT_GE(m_reports.size(), 21u);
    EXPECT_EQ(m_reports.front().state, IFlasher::State::Initializing);
    // The first report after that comes with the size line: nothing for the banner and parser lines.
    EXPECT_EQ(m_reports[1].state, IFlasher::State::Programming);
    EXPECT_EQ(m_reports[1].total, 5000);
    EXPECT_EQ(m_reports[1].per_mille, 0);
    int last = 0;
    std::vector<int> written;
    for (std::size_t i = 1; i < m_reports.size(); ++i) {
      EXPECT_GE(m_reports[i].per_mille, last);
      last = m_reports[i].per_mille;
      if (written.empty() || written.back() != m_reports[i].done) written.push_back(m_reports[i].done);
    }
    EXPECT_EQ(last, 1000);
    EXPECT_EQ(written.size(), 21u);  // 0, then one step per 256-byte block
    EXPECT_EQ(written.at(1), 256);
    EXPECT_EQ(written.back(), 5000);
  }
}

TEST_F(Stm32FlasherTest, HexImageAboveTheFlashStartCountsFromItsOwnBase) {
  stm32_rig::plug();
  const std::string image = stm32_rig::counting_image(5000);
  TempFile file(stm32_rig::intel_hex(image, 0x08004000), ".hex");
  ASSERT_EQ(flash(file.path()), "");
  ASSERT_GE(m_reports.size(), 2u);
  std::vector<int> written;
  for (std::size_t i = 1; i < m_reports.size(); ++i) {
    EXPECT_EQ(m_reports[i].total, 5000);
    EXPECT_LE(m_reports[i].done, m_reports[i].total) << i;
    if (written.empty() || written.back() != m_reports[i].done) written.push_back(m_reports[i].done);
  }
  EXPECT_EQ(written.size(), 21u);  // 0, then one step per 256-byte block
  EXPECT_EQ(written.at(0), 0);
  EXPECT_EQ(written.at(1), 256);
  EXPECT_EQ(m_reports.back().done, 5000);
  EXPECT_EQ(m_reports.back().per_mille, 1000);
}

TEST_F(Stm32FlasherTest, BlockFailingVerificationElevenTimesFailsTheRun) {
  // An F4 part: its flash takes a rewrite of the same data. The first byte read back of the first
  // block arrives corrupted in every verification: 26 bytes of connection, 2 of the erase and
  // 3 + 3 acknowledgements come first, and each rewrite with its read-back takes 262 bytes.
  nlohmann::json corrupt = nlohmann::json::array();
  for (int k = 0; k < 11; ++k) {
    corrupt.push_back({{"interface", "B"}, {"direction", "to_host"}, {"offset", 34 + 262 * k}, {"xor", 0x80}});
  }
  stm32_rig::plug({{"product_id", "0x413"}}, {{"corrupt", corrupt}});
  TempFile file(stm32_rig::counting_image(5000));
  const std::string error = flash(file.path());
  EXPECT_NE(error.find("Failed to verify at address 0x08000000, expected 0x00 and found 0x80\n"), std::string::npos)
      << error;
  EXPECT_EQ(stm32_rig::chip_report()["flash"]["writes"], 11);
}

TEST_F(Stm32FlasherTest, TenCorruptedReadBacksAreStillRecovered) {
  nlohmann::json corrupt = nlohmann::json::array();
  for (int k = 0; k < 10; ++k) {
    corrupt.push_back({{"interface", "B"}, {"direction", "to_host"}, {"offset", 34 + 262 * k}, {"xor", 0x80}});
  }
  stm32_rig::plug({{"product_id", "0x413"}}, {{"corrupt", corrupt}});
  TempFile file(stm32_rig::counting_image(600));
  EXPECT_EQ(flash(file.path()), "");
  EXPECT_EQ(stm32_rig::chip_report()["flash"]["image_hex"], stm32_rig::to_hex(stm32_rig::counting_image(600)));
}

TEST_F(Stm32FlasherTest, ChipThatNeverAnswersFailsWithTheTimeout) {
  stm32_rig::plug();
  sim::load_scenario({{"timing", false},
                      {"chips", {{{"vid", "0x0403"}, {"pid", "0x6010"}, {"bus", 1}, {"ports", {2, 3}},
                                  {"interfaces", {{"A", {{"model", "none"}}}, {"B", {{"model", "none"}}}}}}}}});
  TempFile file(stm32_rig::counting_image(100));
  const std::string error = flash(file.path());
  EXPECT_NE(error.find("Failed to init device, timeout.\n"), std::string::npos) << error;
}

TEST_F(Stm32FlasherTest, MissingChipFailsWithTheOpenError) {
  sim::load_scenario({{"timing", false}, {"chips", nlohmann::json::array()}});
  TempFile file(stm32_rig::counting_image(100));
  const std::string error = flash(file.path());
  EXPECT_NE(error.find("Error opening USB device\n"), std::string::npos) << error;
  EXPECT_NE(error.find("Failed to open port: 0x0403:0x6010:2/1-2.3\n"), std::string::npos) << error;
}

TEST(Stm32FlasherFactory, BuildsTheFlasherFromTheConnectionParams) {
  testing::internal::CaptureStdout();
  auto flasher = make_flasher({{"id", "uart"}, {"params", {{"vid", "0x0403"}, {"pid", 24592}, {"interface", "2"}, {"location", ""}}}},
                              {{"method", "stm32flasher"}, {"connection", "uart"}});
  testing::internal::GetCapturedStdout();
  auto* stm32 = dynamic_cast<Stm32Flasher*>(flasher.get());
  ASSERT_NE(stm32, nullptr);
  EXPECT_EQ(stm32->device(), "0x0403:0x6010:2/");
}
