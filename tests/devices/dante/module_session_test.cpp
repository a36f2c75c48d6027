// The module session's waits against a raw peer that never shows a login prompt: a wait ends at
// its time-out however the peer's bytes arrive, and a stop request ends the login (and the Dante
// connection check) at once.
#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "devices/dante/module_session.hpp"
#include "devices/probe_connection.hpp"
#include "tests/devices/dante/raw_peer.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using dante_test::RawPeer;

// Logs in to the peer with the time-out and the stop given; the error text it ended with.
std::string login_outcome(const RawPeer& peer, unsigned long timeout_ms, std::stop_token stop = {}) {
  try {
    DanteModuleSession session("127.0.0.1", std::stoi(peer.port()), "root", "secret", timeout_ms, std::move(stop));
    return "logged in";
  } catch (const std::exception& error) {
    return error.what();
  }
}

// Output that never holds the login prompt: `piece`, then a pause of `every`, `times` times at
// most (fewer once the client has gone).
struct PeerOutputCase {
  std::string name;
  std::string piece;
  std::chrono::milliseconds every;
  int times;
};
void PrintTo(const PeerOutputCase& c, std::ostream* out) { *out << c.name; }

class SessionWaitBound : public testing::TestWithParam<PeerOutputCase> {};

TEST_P(SessionWaitBound, EndsAtItsTimeOutHoweverTheOutputArrives) {
  const auto& c = GetParam();
  RawPeer peer;
  std::thread printer([&] {
    peer.accept();
    for (int i = 0; i < c.times && peer.write_while_connected(c.piece); ++i) {
      if (peer.closed_within(c.every)) break;
    }
    peer.close();
  });
  const auto start = Clock::now();
  const std::string outcome = login_outcome(peer, 1000);
  const auto took = Clock::now() - start;
  printer.join();
  EXPECT_EQ(outcome, "timeout occurred");
  // Its 1 s time-out, not the peer's 12 s (or the minutes of 8 MiB read 2 KiB at a time).
  EXPECT_LT(took, 5s);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, SessionWaitBound,
    testing::Values(PeerOutputCase{"OneByteEveryHalfSecond", "x", 500ms, 24},
                    PeerOutputCase{"MebibytePiecesWithoutPause", std::string(1 << 20, 'x'), 0ms, 8}),
    [](const auto& info) { return info.param.name; });

// When the stop comes: before anything (the first wait sees it), or once the peer has taken the
// connection and stays silent.
struct StopCase {
  std::string name;
  bool before_start;
};
void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }

class SessionStop : public testing::TestWithParam<StopCase> {};

TEST_P(SessionStop, EndsTheLoginAtOnce) {
  RawPeer peer;
  std::stop_source stop;
  std::thread taker;
  if (GetParam().before_start) {
    stop.request_stop();
  } else {
    taker = std::thread([&] {
      peer.accept();
      stop.request_stop();
    });
  }
  const auto start = Clock::now();
  const std::string outcome = login_outcome(peer, 30000, stop.get_token());
  const auto took = Clock::now() - start;
  if (taker.joinable()) taker.join();
  EXPECT_EQ(outcome, "cancelled");
  EXPECT_LT(took, 5s) << "not at once but at the 30 s time-out";
}

INSTANTIATE_TEST_SUITE_P(When, SessionStop,
                         testing::Values(StopCase{"BeforeTheStart", true}, StopCase{"WhileTheModuleIsSilent", false}),
                         [](const auto& info) { return info.param.name; });

TEST(DanteProbeStop, AStoppedCheckIsFalseAtOnce) {
  RawPeer peer;
  std::stop_source stop;
  std::thread taker([&] {
    peer.accept();
    stop.request_stop();
  });
  const nlohmann::json description = {
      {"id", "dante-telnet-flash"},
      {"params", {{"hostname", "127.0.0.1"}, {"port", peer.port()}, {"username", "root"}, {"password", "secret"},
                  {"tftp_port", "69"}, {"timeout", "30000"}}}};
  const auto start = Clock::now();
  EXPECT_FALSE(stoppable_probe_connection(description, 1000, stop.get_token()));
  EXPECT_LT(Clock::now() - start, 5s) << "not at once but at the 30 s time-out";
  taker.join();
}

}  // namespace
