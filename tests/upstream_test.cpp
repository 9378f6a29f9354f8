// The datagram header and delivery, the received-packet report and the status report, built
// in-process from frames on the simulated air and read back from real sockets on loopback.

#include <ctime>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <regex>
#include <sys/time.h>
#include <unistd.h>

#include "base64.h"
#include "bothservers.h"
#include "fixture.h"
#include "protocol.h"

namespace {

class Upstream : public Gateway {
protected:
  void SetUp() override {
    Gateway::SetUp();
    start();
    ASSERT_TRUE(servers.bound()) << "port 1700 is taken";
  }
  // Puts a frame on the air and runs one packet pass; returns what it printed.
  std::string pass(const sim::Frame &f) {
    EXPECT_EQ(sim::transmit(f), sim::Heard::heard);
    testing::internal::CaptureStdout();
    receivepacket();
    return testing::internal::GetCapturedStdout();
  }
  Servers servers;
};

// The rxpk text with the wall-clock "tmst" taken out.
std::string withouttmst(const std::string &json) {
  return std::regex_replace(json, std::regex(R"("tmst":[0-9]+,)"), "");
}

// One writer makes the header of every kind the gateway sends. The generator's draws are
// observable (the tokens servers see, in order), so each kind draws exactly what it always has.
TEST_F(Upstream, HeaderCarriesVersionTokenKindAndGatewayId) {
  const unsigned char mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  sethardwareaddress(mac);
  struct Case {
    uint8_t kind;
    bool downlinkon;
    bool copies; // the token of a PULL_RESP, 0xABCD, instead of two draws
    uint8_t version;
  };
  for (const Case &c :
       {Case{protocol::PUSH_DATA, false, false, 1}, Case{protocol::PUSH_DATA, true, false, 2},
        Case{protocol::PULL_DATA, true, false, 2}, Case{protocol::TX_ACK, true, true, 2}}) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    downlink = c.downlinkon;
    srand(7);
    const int r1 = rand();
    const int r2 = rand();
    srand(7);
    const uint8_t pullresp[4] = {2, 0xAB, 0xCD, protocol::PULL_RESP};
    uint8_t h[12];
    ASSERT_EQ(writeheader(h, c.kind, c.copies ? pullresp + protocol::AT_TOKEN : nullptr), 12);
    const uint8_t expected[12] = {c.version,
                                  c.copies ? uint8_t{0xAB} : static_cast<uint8_t>(r1),
                                  c.copies ? uint8_t{0xCD} : static_cast<uint8_t>(r2),
                                  c.kind,
                                  0x02,
                                  0x11,
                                  0x22,
                                  0xFF,
                                  0xFF,
                                  0x33,
                                  0x44,
                                  0x55};
    EXPECT_EQ(std::vector<uint8_t>(h, h + 12), std::vector<uint8_t>(expected, expected + 12));
    srand(7);
    for (int draw = 0; draw < (c.copies ? 0 : 2); draw++) {
      rand();
    }
    const int next = rand();
    srand(7);
    ASSERT_EQ(writeheader(h, c.kind, c.copies ? pullresp + protocol::AT_TOKEN : nullptr), 12);
    EXPECT_EQ(rand(), next) << (c.copies ? "a copied token draws nothing"
                                         : "a header draws exactly two values");
  }
  sethardwareaddress({});
}

TEST_F(Upstream, AGoodPacketIsPrintedAndForwardedToBothServers) {
  auto f = frame({0x01, 0x02, 0x03});
  f.snr = 9.75;
  f.rssi = -57;
  f.noise = -110;
  const std::string out = pass(f);
  const Datagram d = bothservers(servers);
  ASSERT_GT(d.bytes.size(), 12U);
  EXPECT_EQ(d.bytes[0], 1);
  EXPECT_EQ(d.bytes[3], 0);
  EXPECT_EQ(d.bytes.back(), '}') << "no terminator on the wire";
  EXPECT_EQ(
      withouttmst(d.json()),
      R"({"rxpk":[{"chan":0,"rfch":0,"freq":868.100000,"stat":1,"modu":"LORA","datr":"SF7BW125",)"
      R"("codr":"4/5","lsnr":9,"rssi":-57,"size":3,"data":"AQID"}]})");
  EXPECT_EQ(out,
            "Packet RSSI: -57, RSSI: -110, SNR: 9, Length: 3\nrxpk update: " + d.json() + "\n");
  EXPECT_EQ(cp_nb_rx_rcv, 1U);
  EXPECT_EQ(cp_nb_rx_ok, 1U);
  EXPECT_EQ(cp_up_pkt_fwd, 1U);
  EXPECT_EQ(sim::rule_breaks().total(), 0U);
}

TEST_F(Upstream, TmstIsTheWallClockInMicrosecondsModulo32Bits) {
  timeval before{};
  gettimeofday(&before, nullptr);
  pass(frame({7}));
  const Datagram d = bothservers(servers);
  std::smatch m;
  const std::string json = d.json();
  ASSERT_TRUE(std::regex_search(json, m, std::regex(R"(^\{"rxpk":\[\{"tmst":([0-9]+),)")));
  const uint32_t tmst = static_cast<uint32_t>(std::stoul(m[1]));
  const uint32_t start =
      static_cast<uint32_t>(before.tv_sec) * 1000000U + static_cast<uint32_t>(before.tv_usec);
  EXPECT_LT(tmst - start, 2000000U) << "within two seconds after the pass began";
}

TEST_F(Upstream, PayloadsOfEveryLengthArriveWhole) {
  for (int n : {0, 1, 2, 3, 4, 5, 6, 126, 127, 128, 129, 254, 255}) {
    std::vector<uint8_t> payload(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) {
      payload[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 7 + n);
    }
    pass(frame(payload));
    const Datagram d = bothservers(servers);
    std::smatch m;
    const std::string json = d.json();
    ASSERT_TRUE(
        std::regex_search(json, m, std::regex(R"x("size":([0-9]+),"data":"([^"]*)"\}\]\}$)x")))
        << json;
    EXPECT_EQ(std::stoi(m[1]), n);
    const std::string b64 = m[2];
    EXPECT_EQ(b64.size(), static_cast<size_t>((n + 2) / 3 * 4));
    std::vector<uint8_t> back(256);
    const int got = b64_to_bin(b64.c_str(), static_cast<int>(b64.size()), back.data(), 256);
    ASSERT_EQ(got, n);
    back.resize(static_cast<size_t>(got));
    EXPECT_EQ(back, payload) << n << " bytes";
  }
}

TEST_F(Upstream, DatrNamesTheSpreadingFactor) {
  const std::pair<int, const char *> cases[] = {
      {7, "SF7BW125"},   {8, "SF8BW125"},   {9, "SF9BW125"}, {10, "SF10BW125"},
      {11, "SF11BW125"}, {12, "SF12BW125"}, {6, "SF?BW125"}, {13, "SF?BW125"}};
  for (const auto &[factor, datr] : cases) {
    sf = factor;
    closesockets();
    start();
    auto f = frame({1});
    f.ldro = factor >= 11; // symbols over 16 ms, as the gateway sets it, also outside 7 to 12
    pass(f);
    EXPECT_NE(bothservers(servers).json().find(std::string("\"datr\":\"") + datr + "\""),
              std::string::npos)
        << factor;
  }
}

TEST_F(Upstream, ACrcErrorOrAQuietLineSendsNothing) {
  testing::internal::CaptureStdout();
  receivepacket();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  auto bad = frame({1, 2});
  bad.crc = false;
  EXPECT_EQ(pass(bad), "CRC error\n");
  EXPECT_TRUE(servers.quiet(200));
  EXPECT_EQ(cp_up_pkt_fwd, 0U);
}

TEST_F(Upstream, StatusReportCarriesTimePositionCountersAndTexts) {
  cp_nb_rx_rcv = 5;
  cp_nb_rx_ok = 4;
  cp_up_pkt_fwd = 3;
  const float savedlat = lat;
  const float savedlon = lon;
  const int savedalt = alt;
  lat = 52.376f;
  lon = -4.9f;
  alt = 12;
  testing::internal::CaptureStdout();
  const time_t before = time(nullptr);
  sendstat();
  const std::string out = testing::internal::GetCapturedStdout();
  lat = savedlat;
  lon = savedlon;
  alt = savedalt;

  const Datagram d = bothservers(servers);
  const std::string json = d.json();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      json, m,
      std::regex(
          R"(\{"stat":\{"time":"([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}) GMT",)"
          R"("lati":52\.37600,"long":-4\.90000,"alti":12,"rxnb":5,"rxok":4,"rxfw":3,"ackr":0\.0,)"
          R"("dwnb":0,"txnb":0,"pfrm":"Single Channel Gateway","mail":"","desc":""\}\})")))
      << json;
  tm parsed{};
  ASSERT_NE(strptime(m[1].str().c_str(), "%Y-%m-%d %H:%M:%S", &parsed), nullptr);
  EXPECT_LE(std::abs(static_cast<long>(timegm(&parsed) - before)), 2L);
  EXPECT_EQ(out, "stat update: " + json + "\n");
}

// The report says the second the loop found it due at, read from the same clock. The coarse
// clock behind time() still gives the previous second for a few milliseconds after a change,
// so reports made right after a second begins are where a second clock shows.
TEST_F(Upstream, TheReportIsLabelledWithTheSecondItWasDueAt) {
  for (int boundary = 0; boundary < 3; boundary++) {
    const uint32_t start = wallseconds();
    while (wallseconds() == start) {
    }
    uint32_t lasttime = 0;
    testing::internal::CaptureStdout();
    looppass(lasttime);
    testing::internal::GetCapturedStdout();
    const std::string json = bothservers(servers).json();
    char expected[64];
    const auto due = static_cast<time_t>(lasttime);
    strftime(expected, sizeof expected, "\"time\":\"%F %T GMT\"", gmtime(&due));
    EXPECT_NE(json.find(expected), std::string::npos) << expected << " in " << json;
  }
}

// A server that cannot be sent to costs the other nothing: it gets every datagram, and the
// failing one is said at once, then at most every 5 s with its count, and when it takes
// datagrams again.
TEST_F(Upstream, EachServerIsSentToOnItsOwn) {
  // Server 2's socket number made to refer to a path-only descriptor, which nothing can be sent
  // on (EBADF), and given its socket back afterwards.
  const int server2 = serversocket(2);
  const int kept = dup(server2);
  const int pathonly = open("/", O_PATH | O_CLOEXEC);
  dup2(pathonly, server2);
  close(pathonly);
  testing::internal::CaptureStderr();
  for (int k = 0; k < 5; k++) {
    pass(frame({static_cast<uint8_t>(k)}));
    Datagram d;
    ASSERT_TRUE(servers.next(d, 1000)) << "uplink " << k;
    EXPECT_EQ(d.to, "127.0.0.1");
    EXPECT_NE(d.json().find("\"rxpk\""), std::string::npos);
  }
  EXPECT_TRUE(servers.quiet(100)) << "nothing reached server 2";
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(said, "lorarelay: cannot send to server 2, 127.0.0.2 (127.0.0.2) port 1700 "
                  "(LORARELAY_SERVER2): Bad file descriptor; 1 datagrams not sent to it so far, "
                  "the other server still gets its own; check the route to it\n");
  EXPECT_EQ(cp_up_pkt_fwd, 5U);
  dup2(kept, server2);
  close(kept);
  testing::internal::CaptureStderr();
  pass(frame({9}));
  Datagram first;
  EXPECT_EQ(servers.pair(first), "") << "both again";
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "lorarelay: server 2 (127.0.0.2) takes datagrams again, after 5 not sent\n");
}

class UpstreamDeathTest : public Upstream {
protected:
  // No server has taken a datagram since this many seconds ago.
  static void unreachedfor(uint32_t seconds) {
    for (const StateVariable &v : upstreamstate()) {
      if (std::string(v.name) == "up.lastreached") {
        *static_cast<uint32_t *>(v.address) = wallseconds() - seconds;
      }
    }
  }
};

// Only where no server has taken a datagram for a whole status interval does the gateway end,
// with status 1, so that the service starts it again; within the interval it goes on.
TEST_F(UpstreamDeathTest, NoServerReachedForAStatusIntervalEndsTheProgram) {
  const uint8_t datagram[13] = {1, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, '{'};
  closesockets();
  unreachedfor(STATUS_INTERVAL_S - 2);
  testing::internal::CaptureStderr();
  sendudp(datagram, sizeof datagram);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot send to server 2"),
            std::string::npos);
  unreachedfor(STATUS_INTERVAL_S);
  EXPECT_EXIT(
      sendudp(datagram, sizeof datagram), ::testing::ExitedWithCode(1),
      "^lorarelay: cannot send to server 1, 127.0.0.1 \\(127.0.0.1\\) port 1700 "
      "\\(LORARELAY_SERVER1\\)\nlorarelay: no server has taken a datagram for 30 s or "
      "more; check the network and the servers' addresses\nsendto\\(\\): Bad file descriptor\n$");
}

// A packet's console lines follow its datagrams; where the send fails they still come, before
// the lines the gateway ends with. Standard output joins standard error here to show the order.
TEST_F(UpstreamDeathTest, APacketWhoseReportCannotBeSentIsStillSaidFirst) {
  ASSERT_EQ(sim::transmit(frame({0x01, 0x02, 0x03})), sim::Heard::heard);
  closesockets();
  unreachedfor(STATUS_INTERVAL_S);
  EXPECT_EXIT(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        receivepacket();
      },
      ::testing::ExitedWithCode(1),
      "^Packet RSSI: -57, RSSI: -110, SNR: 9, Length: 3\nrxpk update: \\{\"rxpk\".*\\}\n"
      "lorarelay: cannot send to server 1, ");
}

} // namespace
