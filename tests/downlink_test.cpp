// Downlink in-process on the simulated board: the PULL_DATA path, the servers' PULL_RESP
// answered with TX_ACK, each transmission on the chip as asked for and at the asked moment,
// reception restored after it, what is not from a server ignored, and nothing at all with
// downlink off.

#include <algorithm>
#include <chrono>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base64.h"
#include "bothservers.h"
#include "fixture.h"
#include "process.h"
#include "protocol.h"

namespace {

using nlohmann::json;

class Downlink : public Gateway {
protected:
  void SetUp() override {
    Gateway::SetUp();
    ASSERT_TRUE(servers.bound()) << "port 1700 is taken";
  }

  // Starts the gateway with downlink on and the settings given, and takes the PULL_DATA of its
  // first pass at both servers. The pass's downlink part alone, with no wait after it, so the
  // board's clock stays at the start.
  void begin(sim::Chip chip = sim::Chip::sx1276,
             const std::vector<std::pair<std::string, std::string>> &over = {}) {
    std::vector<std::pair<std::string, std::string>> settings = {{"LORARELAY_DOWNLINK", "on"}};
    settings.insert(settings.end(), over.begin(), over.end());
    ASSERT_EQ(GatewayState::load(settings), "");
    start(chip);
    afterstart = registers();
    // What an earlier gateway of the same test sent is not this one's.
    for (Datagram left; servers.next(left, 0);) {
    }
    testing::internal::CaptureStdout();
    downlinkpass();
    printed += testing::internal::GetCapturedStdout();
    for (Datagram *d : {&pull1, &pull2}) {
      ASSERT_TRUE(servers.next(*d, 1000)) << "no PULL_DATA";
      ASSERT_EQ(d->bytes.size(), 12U);
      EXPECT_EQ(d->bytes[protocol::AT_VERSION], 2);
      EXPECT_EQ(d->bytes[protocol::AT_KIND], protocol::PULL_DATA);
    }
    EXPECT_EQ(pull1.to, "127.0.0.1");
    EXPECT_EQ(pull2.to, "127.0.0.2");
  }

  // Loop passes; each one's wait moves the board's clock to the next thing due.
  void passes(int n) {
    testing::internal::CaptureStdout();
    for (int i = 0; i < n; i++) {
      looppass(lasttime);
    }
    printed += testing::internal::GetCapturedStdout();
  }
  // Passes without their wait, which would move the board's clock to the next keepalive.
  void unwaited(int n) {
    testing::internal::CaptureStdout();
    for (int i = 0; i < n; i++) {
      receivepacket();
      downlinkpass();
    }
    printed += testing::internal::GetCapturedStdout();
  }
  void passesfor(int ms) {
    const uint32_t until = micros() + static_cast<uint32_t>(ms) * 1000;
    while (static_cast<int32_t>(until - micros()) > 0) {
      passes(1);
    }
  }

  static std::vector<uint8_t> header(uint8_t kind, uint16_t token) {
    return {2, static_cast<uint8_t>(token >> 8), static_cast<uint8_t>(token), kind};
  }
  static std::vector<uint8_t> pullresp(const json &txpk, uint16_t token = 0x1234) {
    return ::pullresp(txpk, token);
  }
  // A txpk as ChirpStack's bridge writes one, at the counter value tmst.
  static json txpk(uint32_t tmst, std::vector<uint8_t> payload = {0x20, 1, 2, 3, 4}) {
    std::string b64(((payload.size() + 2) / 3) * 4 + 1, '\0');
    bin_to_b64(payload.data(), static_cast<int>(payload.size()), b64.data(),
               static_cast<int>(b64.size()));
    b64.resize(b64.size() - 1);
    return {{"imme", false},      {"tmst", tmst},  {"freq", 868.1}, {"rfch", 0},
            {"powe", 14},         {"ant", 0},      {"brd", 0},      {"modu", "LORA"},
            {"datr", "SF7BW125"}, {"codr", "4/5"}, {"ipol", true},  {"size", payload.size()},
            {"data", b64}};
  }

  // Sends from server 1 or 2 and returns its TX_ACK's JSON, or "" when none came.
  std::string send(int server, const std::vector<uint8_t> &bytes, uint16_t token = 0x1234) {
    // Each server answers to the socket that sent it its PULL_DATA, as the protocol has it.
    EXPECT_TRUE(
        servers.reply(server == 1 ? "127.0.0.1" : "127.0.0.2", server == 1 ? pull1 : pull2, bytes));
    // The downlink part of a pass alone: its datagram read and answered, and no wait after it,
    // so the board's clock stays where the test has it.
    testing::internal::CaptureStdout();
    downlinkpass();
    printed += testing::internal::GetCapturedStdout();
    Datagram d;
    while (servers.next(d, 200)) {
      if (d.bytes.size() > 12 && d.bytes[protocol::AT_KIND] == protocol::TX_ACK) {
        EXPECT_EQ(d.to, server == 1 ? "127.0.0.1" : "127.0.0.2") << "answered to its server";
        EXPECT_EQ(d.bytes[protocol::AT_TOKEN] << 8 | d.bytes[protocol::AT_TOKEN + 1], token);
        EXPECT_EQ(std::vector<uint8_t>(d.bytes.begin() + 4, d.bytes.begin() + 12),
                  std::vector<uint8_t>(pull1.bytes.begin() + 4, pull1.bytes.begin() + 12));
        return d.json();
      }
    }
    return "";
  }

  // Every register the gateway sets or the chip changes on its own, for "as start-up left it".
  static std::vector<uint8_t> registers() {
    std::vector<uint8_t> r;
    for (uint8_t a = 1; a < 0x70; a++) {
      const bool status = a == sim::REG_IRQ_FLAGS ||
                          (a >= sim::REG_FIFO_RX_CURRENT_ADDR && a <= sim::REG_HOP_CHANNEL) ||
                          a == sim::REG_FIFO_RX_BYTE_ADDR || a == sim::REG_FIFO_ADDR_PTR;
      r.push_back(status ? 0 : sim::peek(a));
    }
    return r;
  }

  Servers servers;
  Datagram pull1, pull2;
  uint32_t lasttime = wallseconds();
  std::string printed;
  std::vector<uint8_t> afterstart;
};

TEST_F(Downlink, ThePullPathComesUpWithItsAckAndDownWithoutThem) {
  ASSERT_NO_FATAL_FAILURE(begin(sim::Chip::sx1276, {{"LORARELAY_KEEPALIVE", "1"}}));
  EXPECT_EQ(pull1.bytes, pull2.bytes);
  const uint16_t token = pull1.bytes[1] << 8 | pull1.bytes[2];
  testing::internal::CaptureStderr();
  EXPECT_EQ(send(1, header(protocol::PULL_ACK, token ^ 1)), "");
  EXPECT_EQ(send(1, header(protocol::PULL_ACK, token)), "");
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("ignored a PULL_ACK from 127.0.0.1:1700: its token"), std::string::npos)
      << said;
  EXPECT_NE(said.find("server 1 (127.0.0.1:1700) acknowledged PULL_DATA: its downlink path is up"),
            std::string::npos)
      << said;
  // Three keepalives in a row go unanswered: the path is down, and that is said once.
  testing::internal::CaptureStderr();
  passesfor(4600);
  const std::string later = testing::internal::GetCapturedStderr();
  EXPECT_NE(later.find("server 1 (127.0.0.1) left 3 PULL_DATA unacknowledged: its downlink "
                       "path is down"),
            std::string::npos)
      << later;
  EXPECT_EQ(later.find("server 2"), std::string::npos) << "server 2's path never came up";
  // It answers again: the path is up again.
  Datagram last;
  for (Datagram d; servers.next(d, 100);) {
    if (d.to == "127.0.0.1" && d.bytes.size() == 12 && d.bytes[protocol::AT_KIND] == 2) {
      last = d;
    }
  }
  ASSERT_EQ(last.bytes.size(), 12U);
  testing::internal::CaptureStderr();
  EXPECT_EQ(send(1, header(protocol::PULL_ACK, last.bytes[1] << 8 | last.bytes[2])), "");
  const std::string again = testing::internal::GetCapturedStderr();
  EXPECT_NE(again.find("its downlink path is up again"), std::string::npos) << again;
}

TEST_F(Downlink, TransmitsWhatItIsAskedForAtTheMomentAskedAndListensAgain) {
  struct Case {
    sim::Chip chip;
    const char *pa;
    int powe, used;
  };
  for (const Case c :
       {Case{sim::Chip::sx1276, "boost", 14, 14}, Case{sim::Chip::sx1272, "boost", 14, 14},
        Case{sim::Chip::sx1276, "rfo", 10, 10}, Case{sim::Chip::sx1272, "rfo", 10, 10}}) {
    ASSERT_NO_FATAL_FAILURE(begin(c.chip, {{"LORARELAY_PA", c.pa}}));
    // An uplink: its tmst is the counter at its end, which the answer is scheduled from.
    ASSERT_EQ(sim::transmit(frame({1, 2, 3})), sim::Heard::heard);
    passes(1);
    Datagram up;
    ASSERT_EQ(servers.pair(up), "");
    const json rxpk = json::parse(up.json())["rxpk"][0];
    EXPECT_EQ(up.bytes[protocol::AT_VERSION], 2);
    const uint32_t tmst = rxpk["tmst"];
    const auto ahead = static_cast<int32_t>(tmst - microseconds());
    EXPECT_LT(std::abs(ahead), 100000) << "tmst is the microsecond counter";
    json ask = txpk(tmst + 200000);
    ask["powe"] = c.powe;
    EXPECT_EQ(send(2, pullresp(ask)), R"({"txpk_ack":{"error":"NONE"}})");
    passesfor(400);
    const auto &sent = sim::transmissions();
    ASSERT_EQ(sent.size(), 1U);
    const sim::Transmission &t = sent[0];
    EXPECT_EQ(t.data, (std::vector<uint8_t>{0x20, 1, 2, 3, 4}));
    EXPECT_NEAR(t.freq, 868100000, 61);
    EXPECT_EQ(t.sf, 7);
    EXPECT_EQ(t.bw, 125);
    EXPECT_EQ(t.cr, 5);
    EXPECT_TRUE(t.ipol);
    EXPECT_TRUE(t.crc);
    EXPECT_EQ(t.preamble, 8);
    EXPECT_EQ(t.power, c.used);
    EXPECT_EQ(t.boost, std::string(c.pa) == "boost");
    // The start write's time is reckoned at first from its two bytes at the SPI clock, 20 us
    // short of the simulated bus's time around a transfer, and measured from then on.
    const auto late = static_cast<int32_t>(static_cast<uint32_t>(t.start) - (tmst + 200000));
    EXPECT_EQ(late, c.chip == sim::Chip::sx1276 && std::string(c.pa) == "boost" ? 20 : 0)
        << "started " << late << " us from the moment asked";
    EXPECT_EQ(registers(), afterstart) << "reception as start-up left it";
    EXPECT_EQ(sim::peek(sim::REG_OP_MODE), 0x85);
    EXPECT_EQ(sim::rule_breaks().total(), 0U);
    ASSERT_EQ(sim::transmit(frame({9})), sim::Heard::heard) << "it listens again";
    passes(1);
    ASSERT_EQ(servers.pair(up), "");
    EXPECT_NE(up.json().find("\"rxpk\""), std::string::npos);
    EXPECT_NE(printed.find("txpk sent: 5 bytes"), std::string::npos) << printed;
    closesockets();
    resetdownlink();
  }
}

// The longest payload fits the FIFO without running past its end; a packet that arrived just
// before is fetched first, and reception afterwards starts clean.
TEST_F(Downlink, TheLongestPayloadGoesOutWholeAndAWaitingPacketIsFetchedFirst) {
  ASSERT_NO_FATAL_FAILURE(begin());
  std::vector<uint8_t> longest(255);
  for (size_t i = 0; i < longest.size(); i++) {
    longest[i] = static_cast<uint8_t>(i * 13);
  }
  json ask = txpk(microseconds() + 500000, longest);
  ask["datr"] = "SF7BW500";
  EXPECT_EQ(send(1, pullresp(ask)), R"({"txpk_ack":{"error":"NONE"}})");
  ASSERT_TRUE(sim::transmissions().empty());
  // An uplink ends just as the pass comes that prepares the chip.
  while (downlinkdue() > 0) {
    sim::advance(static_cast<uint64_t>(downlinkdue()) * 1000000);
  }
  ASSERT_EQ(sim::transmit(frame({7, 7, 7})), sim::Heard::heard);
  passesfor(300);
  ASSERT_EQ(sim::transmissions().size(), 1U);
  EXPECT_EQ(sim::transmissions()[0].data, longest);
  EXPECT_EQ(sim::transmissions()[0].bw, 500);
  EXPECT_EQ(sim::rule_breaks().total(), 0U);
  Datagram up;
  bool forwarded = false;
  while (servers.next(up, 100)) {
    forwarded = forwarded || up.json().find(R"("size":3,"data":"BwcH")") != std::string::npos;
  }
  EXPECT_TRUE(forwarded) << "the uplink was fetched before the chip left reception";
  EXPECT_EQ(registers(), afterstart);
  EXPECT_EQ(digitalRead(dio0), 0) << "no stale flag after the transmission";
}

// The loop's wait with nothing queued: until the next keepalive (a datagram ends it by its
// signal), also when that is further off than 2^31 microseconds; at once once it is due.
TEST_F(Downlink, TheWaitEndsForTheKeepaliveHoweverFarOff) {
  ASSERT_NO_FATAL_FAILURE(begin(sim::Chip::sx1276, {{"LORARELAY_KEEPALIVE", "3600"}}));
  EXPECT_EQ(downlinkdue(), 3600000);
  sim::advance(3599000000000ULL);
  EXPECT_EQ(downlinkdue(), 1000);
  sim::advance(1000000000);
  EXPECT_EQ(downlinkdue(), 0);
}

// Each of the loop's waits ends as a timed poll() may, a thousandth of its time-out late: a start
// 20 s ahead, met by no other wake-up, still goes out at its moment.
TEST_F(Downlink, AStartFarAheadIsMetThoughEachWaitEndsAThousandthLate) {
  ASSERT_NO_FATAL_FAILURE(begin(sim::Chip::sx1276, {{"LORARELAY_KEEPALIVE", "3600"}}));
  const uint32_t at = microseconds() + 20000000;
  EXPECT_EQ(send(1, pullresp(txpk(at))), R"({"txpk_ack":{"error":"NONE"}})");
  for (int i = 0; i < 100 && sim::transmissions().empty(); i++) {
    sim::advance(static_cast<uint64_t>(downlinkdue()) * 1001000);
    unwaited(1);
  }
  ASSERT_EQ(sim::transmissions().size(), 1U) << printed;
  const auto late = static_cast<int32_t>(static_cast<uint32_t>(sim::transmissions()[0].start) - at);
  EXPECT_EQ(late, 20) << "started " << late << " us from the moment asked";
}

// A loop held up past a transmission's moment does not send it late: the start that would come
// more than 0.1 ms late is counted and named with how late, and the chip keeps listening.
TEST_F(Downlink, AStartThatWouldComeLateIsNotSentButNamed) {
  ASSERT_NO_FATAL_FAILURE(begin());
  const uint32_t at = microseconds() + 200000;
  EXPECT_EQ(send(1, pullresp(txpk(at))), R"({"txpk_ack":{"error":"NONE"}})");
  sim::advance(200300000); // the gateway busy elsewhere until 300 us after the start
  testing::internal::CaptureStderr();
  passes(1);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("a transmission would have started "), std::string::npos) << said;
  EXPECT_NE(
      said.find(" us after its moment (tmst " + std::to_string(at) + "); not sent (1 so far)"),
      std::string::npos)
      << said;
  passesfor(100);
  EXPECT_TRUE(sim::transmissions().empty());
  EXPECT_EQ(registers(), afterstart) << "still receiving as start-up left it";
  ASSERT_EQ(sim::transmit(frame({4, 5})), sim::Heard::heard);
  passes(1);
  Datagram up;
  EXPECT_EQ(servers.pair(up), "");
}

TEST_F(Downlink, AnswersEachPullRespItCannotSendWithItsError) {
  ASSERT_NO_FATAL_FAILURE(begin(sim::Chip::sx1272));
  const uint32_t now = microseconds();
  struct Case {
    const char *what;
    json txpk;
    const char *answer;
  };
  json tmms = txpk(0);
  tmms.erase("tmst");
  tmms["tmms"] = 1234567890;
  json fsk = txpk(now + 500000);
  fsk["modu"] = "FSK";
  fsk["datr"] = 50000;
  json fskrate = txpk(now + 500000);
  fskrate["datr"] = 50000;
  json lowband = txpk(now + 500000);
  lowband["freq"] = 433.175;
  json loud = txpk(now + 1500000);
  loud["powe"] = 27;
  json again = txpk(now + 1500000 + 20000);
  const json empty = txpk(now + 500000, {});
  const Case cases[] = {
      {"no payload", empty, R"({"txpk_ack":{"error":"MALFORMED"}})"},
      {"a start that has passed", txpk(now - 1000), R"({"txpk_ack":{"error":"TOO_LATE"}})"},
      {"a start too close to prepare", txpk(now + 2000), R"({"txpk_ack":{"error":"TOO_LATE"}})"},
      {"more than 30 s ahead", txpk(now + 31000000), R"({"txpk_ack":{"error":"TOO_EARLY"}})"},
      {"a frequency the SX1272 cannot tune", lowband, R"({"txpk_ack":{"error":"TX_FREQ"}})"},
      {"a class B time", tmms, R"({"txpk_ack":{"error":"GPS_UNLOCKED"}})"},
      {"FSK", fsk, R"({"txpk_ack":{"error":"MALFORMED"}})"},
      {"an FSK bit rate for LORA", fskrate, R"({"txpk_ack":{"error":"MALFORMED"}})"},
      {"more power than allowed: sent at the most", loud,
       R"({"txpk_ack":{"warn":"TX_POWER","value":14}})"},
      {"overlapping the one queued", again, R"({"txpk_ack":{"error":"COLLISION_PACKET"}})"},
  };
  testing::internal::CaptureStderr();
  for (const Case &c : cases) {
    EXPECT_EQ(send(1, pullresp(c.txpk)), c.answer) << c.what;
  }
  // Not JSON: the token is there to answer, with the error this gateway gives it.
  std::vector<uint8_t> broken = header(protocol::PULL_RESP, 0x4242);
  broken.push_back('{');
  EXPECT_EQ(send(1, broken, 0x4242), R"({"txpk_ack":{"error":"MALFORMED"}})");
  // Longer than the gateway reads: answered all the same.
  std::vector<uint8_t> huge = pullresp(txpk(now + 500000), 0x4343);
  huge.insert(huge.end() - 2, 5000, ' ');
  EXPECT_EQ(send(1, huge, 0x4343), R"({"txpk_ack":{"error":"MALFORMED"}})");
  EXPECT_EQ(cp_dw_dgram_rcv, std::size(cases) + 2) << "every PULL_RESP counted";
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("refused the PULL_RESP of 127.0.0.1:1700 with TOO_LATE"), std::string::npos)
      << said;
  EXPECT_NE(said.find("with MALFORMED: it has no payload"), std::string::npos) << said;
  // Lines of one kind are said once in 5 s: the other MALFORMED ones are counted, not said.
  EXPECT_EQ(said.find("with MALFORMED: the text ends early"), std::string::npos) << said;
  passesfor(1700);
  ASSERT_EQ(sim::transmissions().size(), 1U) << "only the loud one";
  EXPECT_EQ(sim::transmissions()[0].power, 14);
}

// The longest frame LoRaWAN sends is taken; anything longer on air, a long preamble included, is
// refused before it can hold the chip for seconds or overflow a time.
TEST_F(Downlink, TakesTheLongestLoRaWANFrameAndRefusesLongerOnes) {
  ASSERT_NO_FATAL_FAILURE(begin());
  const uint32_t now = microseconds();
  json longest = txpk(now + 500000, std::vector<uint8_t>(255, 0x5A));
  longest["datr"] = "SF12BW125";
  json slower = longest;
  slower["codr"] = "4/6";
  json preamble12 = txpk(now + 500000);
  preamble12["datr"] = "SF12BW125";
  preamble12["prea"] = 65535; // 2,148 s: beyond a signed 32-bit count of microseconds
  json preamble7 = txpk(now + 500000);
  preamble7["datr"] = "SF7BW500";
  preamble7["prea"] = 65535; // 16.8 s
  const std::string refused = R"({"txpk_ack":{"error":"MALFORMED"}})";
  testing::internal::CaptureStderr();
  EXPECT_EQ(send(1, pullresp(slower)), refused) << "255 bytes at 4/6";
  EXPECT_EQ(send(1, pullresp(preamble12)), refused) << "65535 symbols of preamble at SF12";
  EXPECT_EQ(send(1, pullresp(preamble7)), refused) << "65535 symbols of preamble at SF7BW500";
  EXPECT_EQ(send(1, pullresp(longest)), R"({"txpk_ack":{"error":"NONE"}})");
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("with MALFORMED: its time on air, 10691 ms, is longer than the longest "
                      "LoRaWAN frame's 9019 ms (LORARELAY_TX_AIRTIME_MAX allows longer)"),
            std::string::npos)
      << said;
  // A setting allows longer, or less.
  closesockets();
  resetdownlink();
  ASSERT_NO_FATAL_FAILURE(begin(sim::Chip::sx1276, {{"LORARELAY_TX_AIRTIME_MAX", "11000"}}));
  slower["tmst"] = microseconds() + 500000;
  EXPECT_EQ(send(1, pullresp(slower)), R"({"txpk_ack":{"error":"NONE"}})");
  closesockets();
  resetdownlink();
  ASSERT_NO_FATAL_FAILURE(begin(sim::Chip::sx1276, {{"LORARELAY_TX_AIRTIME_MAX", "20"}}));
  testing::internal::CaptureStderr();
  EXPECT_EQ(send(1, pullresp(txpk(microseconds() + 500000))), refused) << "31 ms on air";
  const std::string less = testing::internal::GetCapturedStderr();
  EXPECT_NE(less.find("its time on air, 31 ms, is longer than LORARELAY_TX_AIRTIME_MAX, 20 ms"),
            std::string::npos)
      << less;
}

// Only the band the gateway receives in is transmitted on, unless the settings say otherwise;
// the whole signal, the carrier less and plus half its bandwidth, lies inside it.
TEST_F(Downlink, TransmitsOnlyWithinItsTransmitRange) {
  struct Case {
    const char *freq, *lowest, *highest;
    double asked;
    bool sent;
    const char *datr = "SF7BW125";
  };
  const Case cases[] = {
      {"868100000", "auto", "auto", 869.525, true},
      {"868100000", "auto", "auto", 863.0625, true},
      {"868100000", "auto", "auto", 869.9375, true},
      {"868100000", "auto", "auto", 863.0, false},
      {"868100000", "auto", "auto", 870.0, false},
      {"868100000", "auto", "auto", 869.9, false, "SF7BW500"},
      {"868100000", "auto", "auto", 863.05, false, "SF7BW250"},
      {"868100000", "auto", "auto", 863.125, true, "SF7BW250"},
      {"868100000", "auto", "auto", 862.9, false},
      {"868100000", "auto", "auto", 870.1, false},
      {"868100000", "auto", "auto", 915.0, false},
      {"868100000", "auto", "auto", 433.175, false},
      {"915000000", "auto", "auto", 923.3, true, "SF7BW500"},
      {"915000000", "auto", "auto", 927.9, false, "SF7BW500"},
      {"915000000", "auto", "auto", 868.1, false},
      {"433175000", "auto", "auto", 434.665, true},
      {"433175000", "auto", "auto", 434.75, false},
      {"780500000", "auto", "auto", 1019.9, true}, // the chip's band, 779 to 1020 MHz
      {"780500000", "auto", "auto", 525.0, false},
      {"868100000", "869400000", "869650000", 869.525, true},
      {"868100000", "869400000", "869650000", 868.1, false},
      {"868100000", "auto", "915000000", 914.9, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.freq) + " " + c.lowest + " " + c.highest + " " +
                 std::to_string(c.asked) + " " + c.datr);
    ASSERT_NO_FATAL_FAILURE(begin(sim::Chip::sx1276, {{"LORARELAY_FREQ", c.freq},
                                                      {"LORARELAY_TX_FREQ_MIN", c.lowest},
                                                      {"LORARELAY_TX_FREQ_MAX", c.highest}}));
    json ask = txpk(microseconds() + 500000);
    ask["freq"] = c.asked;
    ask["datr"] = c.datr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(send(1, pullresp(ask)),
              c.sent ? R"({"txpk_ack":{"error":"NONE"}})" : R"({"txpk_ack":{"error":"TX_FREQ"}})");
    const std::string said = testing::internal::GetCapturedStderr();
    if (!c.sent && c.asked == 869.9) {
      EXPECT_NE(said.find("with TX_FREQ: 869.900000 MHz at 500 kHz occupies 869.650000 to "
                          "870.150000 MHz, outside the transmit range, 863.000000 to 870.000000 "
                          "MHz (LORARELAY_TX_FREQ_MIN, LORARELAY_TX_FREQ_MAX)"),
                std::string::npos)
          << said;
    }
    closesockets();
    resetdownlink();
  }
}

// Each sub-band's time on air over a sliding hour is held to its share: EU868's where the
// transmit range lies in 863-870 MHz, none elsewhere, or the setting's for the whole range. A
// transmission that would pass it is refused with DUTY_CYCLE_OVERFLOW; an hour later the
// sub-band takes transmissions again.
TEST_F(Downlink, TheDutyCycleHoldsEachSubBandToItsShareOverASlidingHour) {
  struct Case {
    const char *freq, *duty;
    double asked;
    int taken; // of three 1.32 s transmissions
  };
  const Case cases[] = {
      {"868100000", "auto", 863.5, 2},   // 0.1 %: 3.6 s an hour
      {"868100000", "auto", 869.525, 3}, // 10 %
      {"868100000", "auto", 868.65, 2},  // between sub-bands: the strictest
      {"868100000", "off", 863.5, 3},
      {"915000000", "auto", 915.0, 3}, // no sub-bands outside 863-870 MHz
      {"915000000", "0.1", 915.0, 2},
      {"868100000", "0.01", 869.525, 0}, // 0.36 s an hour: not even one
  };
  std::vector<uint8_t> payload(20, 0x40);
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.freq) + " " + c.duty + " " + std::to_string(c.asked));
    ASSERT_NO_FATAL_FAILURE(
        begin(sim::Chip::sx1276, {{"LORARELAY_FREQ", c.freq}, {"LORARELAY_TX_DUTY", c.duty}}));
    const auto ask = [&](uint32_t at) {
      json a = txpk(at, payload);
      a["freq"] = c.asked;
      a["datr"] = "SF12BW125";
      return send(1, pullresp(a));
    };
    testing::internal::CaptureStderr();
    const uint32_t now = microseconds();
    int taken = 0;
    for (int k = 0; k < 3; k++) {
      const std::string answer = ask(now + 500000 + static_cast<uint32_t>(k) * 1500000);
      taken += answer == R"({"txpk_ack":{"error":"NONE"}})" ? 1 : 0;
      if (k >= c.taken) {
        EXPECT_EQ(answer, R"({"txpk_ack":{"error":"DUTY_CYCLE_OVERFLOW"}})") << k;
      }
    }
    EXPECT_EQ(taken, c.taken);
    passesfor(5000);
    EXPECT_EQ(sim::transmissions().size(), static_cast<size_t>(c.taken));
    const std::string said = testing::internal::GetCapturedStderr();
    if (c.taken < 3) {
      EXPECT_EQ(occurrences(said, "with DUTY_CYCLE_OVERFLOW"), 1U) << said;
      // Those sent count as those queued did.
      EXPECT_EQ(ask(microseconds() + 500000), R"({"txpk_ack":{"error":"DUTY_CYCLE_OVERFLOW"}})");
    }
    if (std::string(c.duty) == "auto" && c.asked == 863.5) {
      EXPECT_NE(said.find("with DUTY_CYCLE_OVERFLOW: the sub-band 863.000 to 865.000 MHz has been "
                          "on air 2.638 s in the last hour, and 1319 ms more would pass its 0.10 % "
                          "(3.600 s) (LORARELAY_TX_DUTY)"),
                std::string::npos)
          << said;
      // An hour after them, the sub-band takes transmissions again.
      sim::advance(uint64_t{3600} * 1000000000);
      passes(1);
      EXPECT_EQ(ask(microseconds() + 500000), R"({"txpk_ack":{"error":"NONE"}})");
    }
    closesockets();
    resetdownlink();
  }
}

// At a stop, the transmission on the air is let finish where it ends within the time given, and
// cut at once otherwise; nothing queued is sent, and the chip is left asleep.
TEST_F(Downlink, AStopLetsATransmissionFinishOnlyWhereItEndsSoon) {
  struct Case {
    uint32_t left_ms; // of its time on air, when the stop comes
    bool cut;
  };
  for (const Case c : {Case{1000, true}, Case{101, true}, Case{99, false}, Case{5, false}}) {
    SCOPED_TRACE(c.left_ms);
    ASSERT_NO_FATAL_FAILURE(begin());
    const uint32_t start = microseconds() + 100000;
    json ask = txpk(start, std::vector<uint8_t>(40, 7));
    ask["datr"] = "SF12BW125";
    EXPECT_EQ(send(1, pullresp(ask)), R"({"txpk_ack":{"error":"NONE"}})");
    EXPECT_EQ(send(1, pullresp(txpk(microseconds() + 5000000)), 0x1234),
              R"({"txpk_ack":{"error":"NONE"}})");
    // Its start, without the waits that would move the clock past its end.
    sim::advance(uint64_t{95000} * 1000);
    unwaited(1);
    ASSERT_TRUE(transmitting());
    // SF12BW125, 40 bytes: 1974.272 ms on air from its start.
    const uint32_t ends = start + 1974272;
    sim::advance(uint64_t{ends - c.left_ms * 1000 - microseconds()} * 1000);
    const uint32_t stopped = microseconds();
    testing::internal::CaptureStdout();
    stoptx(100000);
    radio().sleep();
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(transmitting());
    ASSERT_EQ(sim::transmissions().size(), 1U) << "the one queued behind it never goes";
    const sim::Transmission &t = sim::transmissions()[0];
    EXPECT_EQ(t.cut, c.cut);
    if (c.cut) {
      EXPECT_EQ(static_cast<uint32_t>(t.end), stopped) << "cut at once";
    }
    EXPECT_EQ(sim::peek(sim::REG_OP_MODE), 0x80) << "asleep";
    closesockets();
    resetdownlink();
  }
}

// Power the PA cannot give is sent at the nearest it gives, above or below, and the answer says
// which.
TEST_F(Downlink, PowerOutsideWhatThePaGivesIsSentAtTheNearestAndSaid) {
  struct Case {
    const char *pa;
    int powe, used;
    const char *answer;
  };
  const Case cases[] = {
      {"boost", 0, 2, R"({"txpk_ack":{"warn":"TX_POWER","value":2}})"},
      {"boost", -1, 2, R"({"txpk_ack":{"warn":"TX_POWER","value":2}})"},
      {"boost", -128, 2, R"({"txpk_ack":{"warn":"TX_POWER","value":2}})"},
      {"boost", 2, 2, R"({"txpk_ack":{"error":"NONE"}})"},
      {"boost", 27, 14, R"({"txpk_ack":{"warn":"TX_POWER","value":14}})"},
      {"rfo", -1, 0, R"({"txpk_ack":{"warn":"TX_POWER","value":0}})"},
      {"rfo", 0, 0, R"({"txpk_ack":{"error":"NONE"}})"},
  };
  for (const Case &c : cases) {
    ASSERT_NO_FATAL_FAILURE(begin(sim::Chip::sx1276, {{"LORARELAY_PA", c.pa}}));
    json ask = txpk(microseconds() + 100000);
    ask["powe"] = c.powe;
    EXPECT_EQ(send(1, pullresp(ask)), c.answer) << c.pa << " " << c.powe;
    passesfor(200);
    ASSERT_EQ(sim::transmissions().size(), 1U) << c.pa << " " << c.powe;
    EXPECT_EQ(sim::transmissions()[0].power, c.used) << c.pa << " " << c.powe;
    closesockets();
    resetdownlink();
  }
}

// A token pairs a PULL_RESP with its TX_ACK and nothing more: two transmissions under one token
// are both sent; the same transmission twice overlaps itself and is refused.
TEST_F(Downlink, ATokenRepeatedIsNoRepeatedTransmission) {
  ASSERT_NO_FATAL_FAILURE(begin());
  const uint32_t now = microseconds();
  const std::string ok = R"({"txpk_ack":{"error":"NONE"}})";
  EXPECT_EQ(send(1, pullresp(txpk(now + 100000), 0x5555), 0x5555), ok);
  EXPECT_EQ(send(1, pullresp(txpk(now + 200000), 0x5555), 0x5555), ok) << "another time";
  EXPECT_EQ(send(1, pullresp(txpk(now + 200000), 0x5555), 0x5555),
            R"({"txpk_ack":{"error":"COLLISION_PACKET"}})")
      << "the same again";
  passesfor(400);
  EXPECT_EQ(sim::transmissions().size(), 2U);
}

TEST_F(Downlink, IgnoresWhatIsNotFromAServerOrNotOfTheProtocol) {
  ASSERT_NO_FATAL_FAILURE(begin());
  const uint32_t now = microseconds();
  // Strangers: another address, a server's address at another port, and server 2 writing to
  // server 1's socket. Each server's socket is connected to it: the kernel drops them all, and
  // the gateway never sees them.
  struct Stranger {
    const char *address;
    uint16_t port;
    const Datagram *to;
  };
  const auto bytes = pullresp(txpk(now + 300000));
  ASSERT_TRUE(servers.reply("127.0.0.2", pull1, bytes));
  ASSERT_TRUE(servers.reply("127.0.0.1", pull2, bytes));
  for (const Stranger &k :
       {Stranger{"127.0.0.3", 1702, &pull1}, Stranger{"127.0.0.1", 1701, &pull1},
        Stranger{"127.0.0.3", 1701, &pull2}}) {
    const int stranger = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(k.port);
    inet_aton(k.address, &from.sin_addr);
    ASSERT_EQ(bind(stranger, reinterpret_cast<sockaddr *>(&from), sizeof from), 0) << k.address;
    ASSERT_EQ(sendto(stranger, bytes.data(), bytes.size(), 0,
                     reinterpret_cast<const sockaddr *>(&k.to->from), sizeof k.to->from),
              static_cast<ssize_t>(bytes.size()));
    close(stranger);
  }
  testing::internal::CaptureStderr();
  passes(2);
  EXPECT_EQ(cp_dw_dgram_rcv, 0U) << "no stranger's PULL_RESP reached the gateway";
  Datagram any;
  while (servers.next(any, 100)) {
    EXPECT_NE(any.bytes[protocol::AT_KIND], protocol::TX_ACK) << "a stranger was answered";
  }
  std::vector<uint8_t> v1 = bytes;
  v1[0] = 1;
  struct Case {
    std::vector<uint8_t> bytes;
    const char *said;
  };
  const Case cases[] = {
      {v1, "protocol version 1, not 2"},
      {{2, 0}, "of 2 bytes from 127.0.0.1:1700: shorter than a header"},
      {header(9, 1), "unknown type 0x09"},
      {header(protocol::PUSH_ACK, 0x7777),
       "a PUSH_ACK from 127.0.0.1:1700: its token 0x7777 is of no PUSH_DATA"},
      {std::vector<uint8_t>(5000, 2), "ignored a datagram of 5000 bytes from 127.0.0.1:1700"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(send(1, c.bytes), "");
  }
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(said.find("127.0.0.3"), std::string::npos) << said;
  EXPECT_EQ(said.find("1701"), std::string::npos) << said;
  for (const Case &c : cases) {
    EXPECT_NE(said.find(c.said), std::string::npos) << c.said << " in " << said;
  }
  passesfor(400);
  EXPECT_TRUE(sim::transmissions().empty());
  EXPECT_EQ(cp_dw_dgram_rcv, 0U);
}

TEST_F(Downlink, TheStatusReportCountsAcknowledgementsPullRespsAndTransmissions) {
  ASSERT_NO_FATAL_FAILURE(begin());
  ASSERT_EQ(sim::transmit(frame({1})), sim::Heard::heard);
  passes(1);
  Datagram up;
  ASSERT_EQ(servers.pair(up), "");
  std::vector<uint8_t> ack = header(protocol::PUSH_ACK, up.bytes[1] << 8 | up.bytes[2]);
  EXPECT_EQ(send(1, ack, 0), "");
  EXPECT_EQ(send(1, ack, 0), "") << "counted once";
  EXPECT_EQ(send(2, pullresp(txpk(microseconds() + 100000))), R"({"txpk_ack":{"error":"NONE"}})");
  passesfor(300);
  testing::internal::CaptureStdout();
  sendstat();
  testing::internal::GetCapturedStdout();
  Datagram stat;
  ASSERT_EQ(servers.pair(stat), "");
  const json j = json::parse(stat.json())["stat"];
  EXPECT_EQ(j["ackr"], 50.0) << "one of two PUSH_DATA datagrams acknowledged";
  EXPECT_EQ(j["dwnb"], 1);
  EXPECT_EQ(j["txnb"], 1);
}

// Unlike a PUSH_DATA's, a failed PULL_DATA (or TX_ACK) send is said and the gateway goes on: the
// next keepalive tries again.
TEST_F(Downlink, AFailedPullDataSendOnlyWarns) {
  ASSERT_NO_FATAL_FAILURE(begin());
  closesockets();
  resetdownlink();
  testing::internal::CaptureStderr();
  downlinkpass();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "lorarelay: cannot send to server 1, 127.0.0.1 (127.0.0.1) port 1700 "
            "(LORARELAY_SERVER1): Bad file descriptor; 1 datagrams not sent to it so far, the "
            "other server still gets its own; check the route to it\n"
            "lorarelay: cannot send to server 2, 127.0.0.2 (127.0.0.2) port 1700 "
            "(LORARELAY_SERVER2): Bad file descriptor; 1 datagrams not sent to it so far, the "
            "other server still gets its own; check the route to it\n");
}

// Each PUSH_DATA of the interval is counted once it is acknowledged, however many wait for their
// acknowledgement: here each comes 20 uplinks late. Tokens are not repeated within an interval,
// so an acknowledgement names one datagram; one of the last interval's counts for nothing and
// is not complained of.
TEST_F(Downlink, CountsEveryAcknowledgementOfTheIntervalHoweverLate) {
  ASSERT_NO_FATAL_FAILURE(begin());
  srand(1); // a sequence whose first 600 tokens hold repeats
  constexpr size_t UPLINKS = 600;
  constexpr size_t LATE = 20;
  std::vector<uint16_t> tokens;
  const auto ack = [&](uint16_t token) {
    EXPECT_TRUE(servers.reply("127.0.0.1", pull1, header(protocol::PUSH_ACK, token)));
    EXPECT_TRUE(servers.reply("127.0.0.2", pull2, header(protocol::PUSH_ACK, token)));
  };
  testing::internal::CaptureStderr();
  for (size_t i = 0; i < UPLINKS; i++) {
    ASSERT_EQ(sim::transmit(frame({1, 2, 3})), sim::Heard::heard);
    unwaited(1);
    Datagram up;
    ASSERT_EQ(servers.pair(up), "");
    tokens.push_back(static_cast<uint16_t>(up.bytes[1] << 8 | up.bytes[2]));
    if (i >= LATE) {
      ack(tokens[i - LATE]);
    }
  }
  for (size_t i = UPLINKS - LATE; i < UPLINKS; i++) {
    ack(tokens[i]);
  }
  unwaited(10);
  EXPECT_EQ(std::set<uint16_t>(tokens.begin(), tokens.end()).size(), UPLINKS);
  testing::internal::CaptureStdout();
  sendstat();
  testing::internal::GetCapturedStdout();
  Datagram stat;
  ASSERT_EQ(servers.pair(stat), "");
  EXPECT_EQ(json::parse(stat.json())["stat"]["ackr"], 100.0);
  clearcounters();
  ack(tokens[0]);
  uint16_t never = 0;
  while (std::find(tokens.begin(), tokens.end(), never) != tokens.end() ||
         never == (stat.bytes[1] << 8 | stat.bytes[2])) {
    never++;
  }
  ack(never);
  unwaited(10);
  const std::string said = testing::internal::GetCapturedStderr();
  const auto lines = [&said](const std::string &text) {
    size_t n = 0;
    for (size_t at = said.find(text); at != std::string::npos; at = said.find(text, at + 1)) {
      n++;
    }
    return n;
  };
  // Said for the first server; the second's, of the same kind within 5 s, is counted.
  EXPECT_EQ(lines("ignored a PUSH_ACK"), 1U) << said;
  char text[16];
  snprintf(text, sizeof text, "0x%04x", never);
  EXPECT_EQ(lines(std::string("token ") + text), 1U) << "only the token never sent: " << said;
}

TEST_F(Downlink, OffItNeverReadsItsSocketNorTransmits) {
  start();
  ASSERT_EQ(sim::transmit(frame({1})), sim::Heard::heard);
  passes(1);
  Datagram up;
  ASSERT_EQ(servers.pair(up), "");
  EXPECT_EQ(up.bytes[protocol::AT_VERSION], 1);
  const auto bytes = pullresp(txpk(microseconds() + 100000));
  ASSERT_TRUE(servers.reply("127.0.0.1", up, bytes));
  passesfor(300);
  EXPECT_TRUE(sim::transmissions().empty());
  Datagram any;
  EXPECT_FALSE(servers.next(any, 100)) << "no PULL_DATA, no TX_ACK";
  char buffer[64];
  EXPECT_GT(recv(serversocket(1), buffer, sizeof buffer, MSG_DONTWAIT), 0)
      << "the PULL_RESP is still unread";
}

} // namespace
