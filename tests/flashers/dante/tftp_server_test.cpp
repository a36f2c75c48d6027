// The server against a raw UDP client: what real clients never send.
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/flashers/dante/tftp_rig.hpp"

namespace {

using tftp_test::RawClient;
using tftp_test::ServerRig;
using tftp_test::TempDir;
using tftp_test::ack;
using tftp_test::field_of;
using tftp_test::file_bytes;
using tftp_test::opcode_of;
using tftp_test::patient;
using tftp_test::read_request;
using tftp_test::u16;
using tftp_test::write_pattern_file;
using namespace std::chrono_literals;

class TftpServerRaw : public testing::Test {
 protected:
  TftpServerRaw() {
    write_pattern_file(file, 1000);
  }

  std::string error_text(const std::string& packet) { return packet.substr(4, packet.size() - 5); }

  // Fetches the served file with a well-behaved raw exchange (no options) and returns its bytes.
  std::string fetch_plain(RawClient& client) {
    client.send(read_request("image.bin", "octet"));
    std::string got;
    for (unsigned block = 1;; ++block) {
      const auto data = client.receive();
      if (!data || opcode_of(*data) != 3) return "<no data>";
      got += data->substr(4);
      client.reply(ack(block));
      if (data->size() - 4 < 512) return got;
    }
  }

  TempDir dir;
  std::filesystem::path file = dir.path() / "image.bin";
  ServerRig server{file, patient};
};

TEST_F(TftpServerRaw, PlainTransferIsTwoBlocksAndTheServerListensAfterwards) {
  RawClient client(server.port());
  client.send(read_request(file.string(), "octet"));
  const auto first = client.receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(opcode_of(*first), 3u);
  EXPECT_EQ(field_of(*first), 1u);
  EXPECT_EQ(first->size(), 4u + 512u);
  client.reply(ack(1));
  const auto second = client.receive();
  ASSERT_TRUE(second);
  EXPECT_EQ(field_of(*second), 2u);
  EXPECT_EQ(second->size(), 4u + 488u);
  client.reply(ack(2));
  EXPECT_EQ(fetch_plain(client), file_bytes(file));
  EXPECT_NE(server.stop_and_log().find("INFO: Read request (" + file.string() + " 1 [])"), std::string::npos);
}

TEST_F(TftpServerRaw, RefusalsCarryTheirCodesAndTextsAndTheServerGoesOn) {
  struct Refusal {
    std::string request;
    unsigned code;
    std::string text;
  };
  // A name that is not served is answered with itself: nothing of this computer's folders.
  const Refusal refusals[] = {
      {read_request("image.bin", "netascii"), 0, "Only octect mode is supported by this Server"},
      {u16(2) + std::string("image.bin\0octet\0", 16), 4, "write_request not implemented"},
      {ack(1), 4, "acknowledgment while no transfer running"},
      {read_request("/etc/passwd", "octet"), 1, "/etc/passwd cannot be found"},
      {read_request("../image.bin", "octet"), 1, "../image.bin cannot be found"},
      {read_request("", "octet"), 1, " cannot be found"},
      {read_request("a\x1b[2J\n\\b", "octet"), 1, "a\x1b[2J\n\\b cannot be found"},
  };
  RawClient client(server.port());
  for (const auto& refusal : refusals) {
    client.send(refusal.request);
    const auto answer = client.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(opcode_of(*answer), 5u);
    EXPECT_EQ(field_of(*answer), refusal.code);
    EXPECT_EQ(error_text(*answer), refusal.text);
    EXPECT_EQ(answer->back(), '\0');
  }
  EXPECT_EQ(fetch_plain(client), file_bytes(file));
  const std::string log = server.stop_and_log();
  EXPECT_NE(log.find("ERROR: transfer mode not supported : 0\n"), std::string::npos);
  EXPECT_NE(log.find("NOT IMPLEMENTED: Write request (image.bin 1)\n"), std::string::npos);
  EXPECT_NE(log.find("INFO: SPURIOUS Acknowledgment (1)\n"), std::string::npos);
  EXPECT_NE(log.find("ERROR: File not found /etc/passwd\n"), std::string::npos);
  // Control bytes from the network cannot break or forge a log line.
  EXPECT_NE(log.find("INFO: Read request (a\\x1B[2J\\x0A\\x5Cb 1 [])\n"), std::string::npos) << log;
}

TEST_F(TftpServerRaw, ADirectoryIsNotServed) {
  TempDir other;
  ServerRig folder_server(other.path());
  RawClient client(folder_server.port());
  client.send(read_request(other.path().string(), "octet", {{"tsize", "0"}}));
  const auto answer = client.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(opcode_of(*answer), 5u);
  EXPECT_EQ(field_of(*answer), 1u);
}

// Only the acknowledgement of the block in flight moves on: one of a block not yet sent, or a
// repeat of the one before, neither advances nor makes the block go out again.
TEST_F(TftpServerRaw, OnlyTheAcknowledgementOfTheCurrentBlockAdvances) {
  RawClient client(server.port());
  client.send(read_request("image.bin", "OCTET"));  // the mode word in any case
  ASSERT_TRUE(client.receive());
  client.reply(ack(77));
  client.reply(ack(0));
  const auto repeat = client.receive();
  ASSERT_TRUE(repeat);
  EXPECT_EQ(field_of(*repeat), 1u) << "the timer repeats block 1";
  client.reply(ack(1));
  const auto second = client.receive();
  ASSERT_TRUE(second);
  EXPECT_EQ(field_of(*second), 2u);
  client.reply(ack(1));
  client.reply(ack(2));
  EXPECT_FALSE(client.receive(300ms)) << "a repeated acknowledgement made a block go out";
}

// Another endpoint (another port of the same host included) never changes the transfer: it is told
// the transfer is unknown, or busy for a read request; the client still gets every block.
TEST_F(TftpServerRaw, AStrangerGetsUnknownTransferIdAndTheClientEveryBlock) {
  RawClient client(server.port());
  RawClient stranger(server.port());
  client.send(read_request("image.bin", "octet"));
  const auto first = client.receive();
  ASSERT_TRUE(first);
  std::string got = first->substr(4);
  stranger.send(ack(1));
  const auto unknown = stranger.receive();
  ASSERT_TRUE(unknown);
  EXPECT_EQ(opcode_of(*unknown), 5u);
  EXPECT_EQ(field_of(*unknown), 5u);
  EXPECT_EQ(error_text(*unknown), "Unknown transfer ID");
  stranger.send(read_request("image.bin", "octet"));
  const auto busy = stranger.receive();
  ASSERT_TRUE(busy);
  EXPECT_EQ(opcode_of(*busy), 5u);
  EXPECT_EQ(field_of(*busy), 0u);
  stranger.send(u16(5) + u16(0) + std::string("go away\0", 8));  // an error packet is not answered
  EXPECT_FALSE(stranger.receive(300ms));
  client.reply(ack(1));
  const auto second = client.receive();
  ASSERT_TRUE(second);
  EXPECT_EQ(field_of(*second), 2u);
  got += second->substr(4);
  client.reply(ack(2));
  EXPECT_EQ(got, file_bytes(file));
  EXPECT_TRUE(server.failures().empty());
}

// The client's repeated request (our first block was lost) is no second transfer: the block in
// flight goes out again.
TEST_F(TftpServerRaw, ARepeatedRequestIsAnsweredWithTheBlockInFlight) {
  RawClient client(server.port());
  client.send(read_request("image.bin", "octet"));
  ASSERT_TRUE(client.receive());
  client.send(read_request("image.bin", "octet"));
  const auto again = client.receive();
  ASSERT_TRUE(again);
  EXPECT_EQ(field_of(*again), 1u);
  client.reply(ack(1));
  const auto second = client.receive();
  ASSERT_TRUE(second);
  EXPECT_EQ(field_of(*second), 2u);
}

// A peer that sends every fifth acknowledgement twice, and an old one after the next: each block
// still goes out once.
TEST_F(TftpServerRaw, RepeatedAndReorderedAcknowledgementsDoNotDoubleTheTransfer) {
  write_pattern_file(file, 100 * 1000);
  RawClient client(server.port());
  client.send(read_request("image.bin", "octet"));
  std::string got;
  unsigned data_packets = 0;
  for (unsigned block = 1;; ++block) {
    const auto data = client.receive(1s);
    ASSERT_TRUE(data) << "block " << block;
    ASSERT_EQ(field_of(*data), block);
    ++data_packets;
    got += data->substr(4);
    client.reply(ack(block));
    if (block % 5 == 0) {
      client.reply(ack(block));
      client.reply(ack(block - 1));
    }
    if (data->size() - 4 < 512) break;
  }
  EXPECT_EQ(got, file_bytes(file));
  EXPECT_EQ(data_packets, 100u * 1000u / 512u + 1u);
  EXPECT_FALSE(client.receive(300ms));
}

struct NegotiationCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> options;
  std::string oack_body;      // pairs after the opcode
  std::size_t first_block;    // payload bytes of data block 1
};
void PrintTo(const NegotiationCase& c, std::ostream* out) { *out << c.name; }

class TftpNegotiation : public TftpServerRaw, public testing::WithParamInterface<NegotiationCase> {};

TEST_P(TftpNegotiation, AcknowledgesWhatItTakesAndWaitsForTheClient) {
  const auto& c = GetParam();
  RawClient client(server.port());
  client.send(read_request("image.bin", "octet", c.options));
  const auto oack = client.receive();
  ASSERT_TRUE(oack);
  EXPECT_EQ(opcode_of(*oack), 6u);
  EXPECT_EQ(oack->substr(2), c.oack_body);
  EXPECT_FALSE(client.receive(200ms)) << "data before the client's acknowledgement";
  client.reply(ack(0));
  const auto first = client.receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(field_of(*first), 1u);
  EXPECT_EQ(first->size() - 4, c.first_block);
}

INSTANTIATE_TEST_SUITE_P(
    Options, TftpNegotiation,
    testing::Values(
        NegotiationCase{"BlksizeAndTsize", {{"blksize", "700"}, {"tsize", "0"}}, std::string("blksize\0" "700\0tsize\0" "1000\0", 23), 700},
        NegotiationCase{"TsizeFirst", {{"tsize", "5"}, {"blksize", " +600x"}}, std::string("tsize\0" "1000\0blksize\0 +600x\0", 26), 600},
        NegotiationCase{"UnknownOptionGetsEmptyAck", {{"windowsize", "4"}}, "", 512},
        NegotiationCase{"UpperCaseNamesAreUnknown", {{"BLKSIZE", "700"}}, "", 512},
        NegotiationCase{"BlksizeZeroLeftOut", {{"blksize", "0"}}, "", 512},
        NegotiationCase{"BlksizeNegativeLeftOut", {{"blksize", "-512"}}, "", 512},
        NegotiationCase{"BlksizeAboveRfcLeftOut", {{"blksize", "65465"}}, "", 512},
        NegotiationCase{"BlksizeSmallest", {{"blksize", "8"}}, std::string("blksize\0" "8\0", 10), 8},
        NegotiationCase{"TimeoutCopied", {{"timeout", "3"}}, std::string("timeout\0" "3\0", 10), 512},
        NegotiationCase{"TimeoutHugeLeftOut", {{"timeout", "99999999999999999"}}, "", 512}),
    [](const auto& info) { return info.param.name; });

TEST_F(TftpServerRaw, BlockSizeStaysForTheNextRequestWithOptionsButNotWithout) {
  RawClient client(server.port());
  client.send(read_request("image.bin", "octet", {{"blksize", "300"}}));
  ASSERT_TRUE(client.receive());
  client.reply(ack(0));
  for (unsigned block = 1; block <= 4; ++block) {
    const auto data = client.receive();
    ASSERT_TRUE(data);
    client.reply(ack(block));
  }
  client.send(read_request("image.bin", "octet", {{"tsize", "0"}}));
  ASSERT_TRUE(client.receive());
  client.reply(ack(0));
  const auto kept = client.receive();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size() - 4, 300u);
  // A new request in the middle of a transfer replaces it; without options the size is 512 again.
  client.send(read_request("image.bin", "octet"));
  const auto reset = client.receive();
  ASSERT_TRUE(reset);
  EXPECT_EQ(field_of(*reset), 1u);
  EXPECT_EQ(reset->size() - 4, 512u);
  EXPECT_NE(server.stop_and_log().find("ERROR: The request isn't an ack : (image.bin 1 [])"), std::string::npos);
}

TEST_F(TftpServerRaw, FileOfWholeBlocksEndsWithAnEmptyBlock) {
  write_pattern_file(file, 1024);
  RawClient client(server.port());
  client.send(read_request("image.bin", "octet"));
  std::vector<std::size_t> sizes;
  for (unsigned block = 1; block <= 3; ++block) {
    const auto data = client.receive();
    ASSERT_TRUE(data);
    sizes.push_back(data->size() - 4);
    client.reply(ack(block));
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{512, 512, 0}));
  EXPECT_FALSE(client.receive(200ms));
}

TEST_F(TftpServerRaw, GarbageNeverStopsTheServer) {
  RawClient client(server.port());
  // While listening: empty, short and broken datagrams.
  for (const std::string& junk : {std::string(), std::string("\x01", 1), u16(1) + "no-terminator", u16(9)}) {
    client.send(junk);
  }
  // While waiting for the answer to an option acknowledgement: the client's error packet ends the
  // transfer, as a failure naming the client.
  client.send(read_request("image.bin", "octet", {{"blksize", "512"}}));
  ASSERT_TRUE(client.receive());
  client.reply(u16(5) + u16(8) + std::string("no options\0", 11));
  // While waiting for a block's acknowledgement: garbage, then the real acknowledgement.
  client.send(read_request("image.bin", "octet"));
  ASSERT_TRUE(client.receive());
  client.reply(u16(3));
  client.reply(ack(1));
  const auto second = client.receive();
  ASSERT_TRUE(second);
  EXPECT_EQ(field_of(*second), 2u);
  client.reply(ack(2));
  EXPECT_EQ(fetch_plain(client), file_bytes(file));
  EXPECT_EQ(server.failures(),
            std::vector<std::string>{fmt::format("TFTP transfer to 127.0.0.1:{} failed: the client gave up at block 0: "
                                                 "(8 no options)",
                                                 client.port())});
  const std::string log = server.stop_and_log();
  EXPECT_NE(log.find("ERROR: strange request which cannot be parsed of size 0\n"), std::string::npos);
  EXPECT_NE(log.find("ERROR: strange request which cannot be parsed of size 2\n"), std::string::npos);
}

// A server of 1000 bytes with the timing of the test.
class TftpRetransmission : public testing::Test {
 protected:
  ServerRig& serve(tftp::retransmission timing) {
    write_pattern_file(file, 1000);
    rig = std::make_unique<ServerRig>(file, timing);
    return *rig;
  }

  TempDir dir;
  std::filesystem::path file = dir.path() / "image.bin";
  std::unique_ptr<ServerRig> rig;
};

// The option acknowledgement and every data block are sent again while no acknowledgement comes,
// a bounded number of times with a growing time-out; then the transfer fails naming the block
// and the client, and the server serves the next request.
TEST_F(TftpRetransmission, UnacknowledgedPacketsAreRepeatedThenTheTransferFails) {
  ServerRig& server = serve({20ms, 200ms, 40ms, 4, 300ms});
  RawClient client(server.port());
  client.send(read_request("image.bin", "octet", {{"blksize", "512"}}));
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  for (int send = 0; send < 4; ++send) {
    const auto oack = client.receive(1s);
    ASSERT_TRUE(oack);
    EXPECT_EQ(opcode_of(*oack), 6u);
    arrivals.push_back(std::chrono::steady_clock::now());
  }
  client.reply(ack(0));
  for (int send = 0; send < 4; ++send) {
    const auto data = client.receive(1s);
    ASSERT_TRUE(data);
    EXPECT_EQ(field_of(*data), 1u);
  }
  EXPECT_FALSE(client.receive(600ms)) << "more than the bounded number of sends";
  // Time-outs of 40, 80 and 160 ms between the four sends of the option acknowledgement.
  EXPECT_GE(arrivals[1] - arrivals[0], 35ms);
  EXPECT_GE(arrivals[3] - arrivals[2], 140ms);
  EXPECT_EQ(server.failures(),
            std::vector<std::string>{fmt::format(
                "TFTP transfer to 127.0.0.1:{} failed: block 1 was not acknowledged after 4 sends", client.port())});
  client.reply(ack(1));  // too late: answered as an acknowledgement without transfer
  const auto late = client.receive();
  ASSERT_TRUE(late);
  EXPECT_EQ(opcode_of(*late), 5u);
  client.send(read_request("image.bin", "octet"));
  const auto served = client.receive();
  ASSERT_TRUE(served);
  EXPECT_EQ(field_of(*served), 1u);
}

// A client may leave once it has acknowledged the last block, and that acknowledgement may be
// lost: the last block is repeated like any other, but its silence is no failure.
TEST_F(TftpRetransmission, AnUnacknowledgedLastBlockIsNoFailure) {
  ServerRig& server = serve({20ms, 200ms, 40ms, 3, 100ms});
  RawClient client(server.port());
  client.send(read_request("image.bin", "octet"));
  ASSERT_TRUE(client.receive(1s));
  client.reply(ack(1));
  for (int send = 0; send < 3; ++send) {
    const auto last = client.receive(1s);
    ASSERT_TRUE(last);
    EXPECT_EQ(field_of(*last), 2u);
  }
  EXPECT_FALSE(client.receive(600ms));
  EXPECT_TRUE(server.failures().empty());
  EXPECT_NE(server.stop_and_log().find(fmt::format(
                "INFO: Transfer to 127.0.0.1:{} ends without the acknowledgement of its last block 2", client.port())),
            std::string::npos);
}

// A client that ignores our repeats speaks again only when its own timer runs out. Once our sends
// are spent, its repeat (of the request, or of the acknowledgement before the block in flight) is
// answered with the block in flight and a fresh round of sends; its acknowledgement moves on.
TEST_F(TftpRetransmission, AClientsRepeatAfterOurSendsAreSpentStartsAFreshRound) {
  ServerRig& server = serve({20ms, 200ms, 40ms, 2, 5s});
  RawClient client(server.port());
  const auto round_of = [&](unsigned block) {
    for (int send = 0; send < 2; ++send) {
      const auto data = client.receive(1s);
      ASSERT_TRUE(data);
      EXPECT_EQ(field_of(*data), block);
    }
    EXPECT_FALSE(client.receive(500ms)) << "more than two sends of block " << block;
  };
  client.send(read_request("image.bin", "octet"));
  round_of(1);
  client.send(read_request("image.bin", "octet"));
  round_of(1);
  client.reply(ack(1));
  round_of(2);
  client.reply(ack(1));
  round_of(2);
  client.reply(ack(2));
  EXPECT_FALSE(client.receive(300ms));
  EXPECT_TRUE(server.failures().empty());
  EXPECT_NE(server.stop_and_log().find(fmt::format("INFO: Transfer to 127.0.0.1:{} complete, 2 blocks", client.port())),
            std::string::npos);
}

// A negotiated "timeout" bounds the retransmission time-out of the transfer that asked for it, a
// shorter one after a longer one included.
TEST_F(TftpRetransmission, TheLatestNegotiatedTimeoutBoundsTheWait) {
  ServerRig& server = serve({20ms, 100ms, 10s, 3});
  RawClient client(server.port());
  const auto repeat_after = [&](const std::string& timeout) {
    client.send(read_request("image.bin", "octet", {{"timeout", timeout}}));
    EXPECT_TRUE(client.receive());
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_TRUE(client.receive(5s));
    const auto waited = std::chrono::steady_clock::now() - sent;
    client.reply(ack(0));
    for (unsigned block = 1; block <= 2; ++block) {
      EXPECT_TRUE(client.receive());
      client.reply(ack(block));
    }
    return waited;
  };
  const auto after_two = repeat_after("2");
  EXPECT_GE(after_two, 1900ms);
  EXPECT_LT(after_two, 3s);
  const auto after_one = repeat_after("1");
  EXPECT_GE(after_one, 900ms);
  EXPECT_LT(after_one, 1900ms);
  EXPECT_TRUE(server.failures().empty());
}

}  // namespace
