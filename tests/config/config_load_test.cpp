// The configuration loaded on a worker thread against a real HTTP server on loopback: the same
// document as a load on the caller's thread, its end reported from the worker, its error raised
// where the result is taken, and a load that waits on a silent server stopped by the destructor.
#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config_load.hpp"
#include "tests/config/web_fixture.hpp"

namespace {

using nlohmann::json;

class ConfigLoadTest : public WebFixture {
 protected:
  json including(const std::string& path) const { return {{"toolname", "Built-in"}, {"#include", {url(path)}}}; }
};

TEST_F(ConfigLoadTest, MergesAsALoadOnTheCallersThreadAndReportsItsEndFromTheWorker) {
  put("/updater.json", R"({"toolname": "Web", "#include": ["/missing.json"], "devices": {"K": {}}})");
  std::atomic<int> reports{0};
  std::thread::id reporter;
  std::optional<ConfigLoad> load;
  load.emplace(including("/updater.json"), 2, [&] {
    reporter = std::this_thread::get_id();
    ++reports;
  });
  ConfigDocument loaded = load->take();
  EXPECT_TRUE(load->finished());
  // The report may still be on its way out of the worker; the destructor waits for it.
  load.reset();
  EXPECT_EQ(reports.load(), 1);
  EXPECT_NE(reporter, std::this_thread::get_id());

  ConfigDocument direct;
  direct.load(including("/updater.json"), 2);
  EXPECT_EQ(loaded.document(), direct.document());
  EXPECT_EQ(loaded.document()["toolname"], "Web");
  EXPECT_EQ(loaded.resolved_depth(), 2);
  ASSERT_EQ(loaded.failed_includes().size(), 1u);
  EXPECT_EQ(loaded.failed_includes()[0].url, url("/missing.json"));
}

TEST_F(ConfigLoadTest, TheLoadsErrorIsRaisedByTakeOnce) {
  // An include entry that is no URL is an error of the configuration, not a failed document.
  put("/updater.json", R"({ "#include": [5] })");
  ConfigLoad load(including("/updater.json"), 2);
  EXPECT_THROW(load.take(), json::type_error);
  EXPECT_THROW(load.take(), std::logic_error);
}

TEST_F(ConfigLoadTest, DestroyingStopsALoadThatWaitsOnASilentServer) {
  // Limits that no test outlives: only a stop ends a transfer from a silent server then.
  TransferLimits endless = transfer_limits();
  endless.stall_timeout = std::chrono::hours(1);
  endless.resolution_time_limit = std::chrono::hours(1);
  const ScopedTransferLimits scoped(endless);
  server().misbehave("/updater.json", test_support::HttpServer::Misbehaviour::silent);
  std::atomic<bool> ended{false};
  {
    ConfigLoad load(including("/updater.json"), 2, [&] { ended = true; });
    // The server counts the request when it arrives, and then says nothing.
    for (int look = 0; look < 3000 && server().request_count("/updater.json") == 0; ++look) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(server().request_count("/updater.json"), 1);
    EXPECT_FALSE(load.finished());
  }
  EXPECT_TRUE(ended.load());
}

}  // namespace
