// The gateway as a real process on the simulated board: frames sent on its virtual air,
// datagrams read from real UDP sockets on 127.0.0.1 and 127.0.0.2 port 1700.

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <random>
#include <regex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "air.h"
#include "airframe.h"
#include "base64.h"
#include "bothservers.h"
#include "defaults.h"
#include "network.h"
#include "process.h"
#include "protocol.h"
#include "rigs.h"
#include "version.h"

namespace {

using nlohmann::ordered_json;

// The air, with frames written as JSON whose extra members override the radio parameters.
class FrameAir : public Air {
public:
  using Air::send;
  void frame(const std::vector<uint8_t> &payload,
             const ordered_json &extra = ordered_json::object()) {
    sim::Frame f;
    f.data = payload;
    auto j = ordered_json::parse(sim::encode_frame(f));
    j.update(extra);
    send(j.dump());
  }
};

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) {
    v[i] = static_cast<uint8_t>(i * 37 + n);
  }
  return v;
}

// The tests run under an emulator (a cross build's, set by the build): a start late by a tenth
// of a millisecond then measures the emulator, so a transmission refused as late is the
// gateway's reasoned answer, and only what each transmission carries is checked, not its moment.
bool emulated() { return getenv("LORARELAY_TESTS_EMULATED") != nullptr; }

// Polls the condition for up to five seconds.
template <typename Condition> bool eventually(Condition condition) {
  for (int i = 0; i < 500; i++) {
    if (condition()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Whether the gateway has said it refused more than n starts as late. The rate limit of its lines
// may hold a refusal back for up to 5 s, so this waits up to 6 s.
bool refusedmorethan(const Process &gw, size_t n) {
  for (int i = 0; i < 60; i++) {
    if (latestarts(gw.err()) > n) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

std::vector<std::string> keys(const ordered_json &j) {
  std::vector<std::string> out;
  const auto items = j.items();
  std::transform(items.begin(), items.end(), std::back_inserter(out),
                 [](const auto &item) { return item.key(); });
  return out;
}

// Each test runs on both boards and on every chip of the table.
class EndToEnd : public ::testing::TestWithParam<Rig> {
protected:
  void SetUp() override { ASSERT_TRUE(servers.bound()) << "port 1700 is taken"; }

  static std::string program() { return GetParam().program; }
  static const TestChip &chip() { return *GetParam().chip; }
  // The environment that puts the gateway on this test's chip, with the entries given over it.
  static std::vector<std::string> env(const std::vector<std::string> &more = {}) {
    return chipenvironment(chip(), more);
  }

  // Starts the gateway and waits for its first status report, sent once start-up is complete.
  std::unique_ptr<Process> gateway(const std::vector<std::string> &more = {}) {
    auto p = std::make_unique<Process>(program(), std::vector<std::string>{}, env(more));
    firststat = bothservers(servers, 5000);
    return p;
  }

  // The next datagram pair, parsed.
  ordered_json next(Datagram *raw = nullptr) {
    const Datagram d = bothservers(servers);
    if (raw != nullptr) {
      *raw = d;
    }
    return ordered_json::parse(d.json(), nullptr, false);
  }

  // The gateway with downlink on and the variables given, once its PULL_DATA is in and an uplink
  // of n bytes it heard is forwarded.
  struct Downlinking {
    std::unique_ptr<Process> gw;
    Datagram pull;
    Datagram up;       // the uplink's PUSH_DATA, which a server answers
    Datagram up2;      // its copy at server 2, whose own socket takes server 2's answers
    uint32_t tmst = 0; // the uplink's
  };
  void downlinking(std::vector<std::string> more, size_t n, Downlinking &d);

  Servers servers;
  FrameAir air;
  Datagram firststat;
};

// The long tests, on one chip of each family (chips.h): the load soak and the flood.
class EndToEndLong : public EndToEnd {};

const std::vector<std::string> rxpkkeys = {"tmst", "chan", "rfch", "freq", "stat", "modu",
                                           "datr", "codr", "lsnr", "rssi", "size", "data"};
const std::vector<std::string> statkeys = {"time", "lati", "long", "alti", "rxnb", "rxok", "rxfw",
                                           "ackr", "dwnb", "txnb", "pfrm", "mail", "desc"};

TEST_P(EndToEnd, ForwardsWhatItHearsAndReportsEachInterval) {
  auto gw = gateway();
  const auto stat0 = ordered_json::parse(firststat.json());
  ASSERT_EQ(keys(stat0), std::vector<std::string>{"stat"});
  EXPECT_EQ(keys(stat0["stat"]), statkeys);
  EXPECT_EQ(stat0["stat"]["rxnb"], 0);
  EXPECT_EQ(stat0["stat"]["rxok"], 0);
  EXPECT_EQ(stat0["stat"]["rxfw"], 0);
  const auto start = std::chrono::steady_clock::now();

  for (size_t n : {0U, 1U, 2U, 3U, 127U, 128U, 129U, 255U}) {
    const auto payload = pattern(n);
    air.frame(payload, {{"snr", -7.25}, {"rssi", -98}});
    Datagram raw;
    const auto report = next(&raw);
    ASSERT_FALSE(report.is_discarded()) << raw.json();
    ASSERT_EQ(keys(report), std::vector<std::string>{"rxpk"});
    ASSERT_EQ(report["rxpk"].size(), 1U);
    const auto &pkt = report["rxpk"][0];
    EXPECT_EQ(keys(pkt), rxpkkeys);
    EXPECT_TRUE(pkt["tmst"].is_number_unsigned());
    EXPECT_EQ(pkt["chan"], 0);
    EXPECT_EQ(pkt["rfch"], 0);
    EXPECT_EQ(pkt["stat"], 1);
    EXPECT_EQ(pkt["modu"], "LORA");
    EXPECT_EQ(pkt["datr"], "SF7BW125");
    EXPECT_EQ(pkt["codr"], "4/5");
    EXPECT_EQ(pkt["lsnr"], -7);
    EXPECT_EQ(pkt["rssi"], -98);
    EXPECT_EQ(pkt["size"], n);
    EXPECT_NE(raw.json().find("\"freq\":868.100000,"), std::string::npos) << "six decimals";
    const auto text = pkt["data"].get<std::string>();
    std::vector<uint8_t> back(256);
    const int got = b64_to_bin(text.c_str(), static_cast<int>(text.size()), back.data(), 256);
    ASSERT_EQ(got, static_cast<int>(n));
    back.resize(n);
    EXPECT_EQ(back, payload) << n << " bytes";
  }

  // Not heard: another spreading factor, another frequency. Heard but bad: a CRC error.
  air.frame(pattern(10), {{"sf", 8}});
  air.frame(pattern(10), {{"freq", 868300000}});
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  air.frame(pattern(10), {{"crc", false}});

  // Nothing more arrives until the next status report, which counts this interval.
  Datagram d;
  ASSERT_TRUE(servers.next(d, 35000));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto stat1 = ordered_json::parse(d.json());
  ASSERT_TRUE(stat1.contains("stat")) << d.json();
  EXPECT_GT(elapsed, std::chrono::seconds(27));
  EXPECT_EQ(stat1["stat"]["rxnb"], 9);
  EXPECT_EQ(stat1["stat"]["rxok"], 8);
  EXPECT_EQ(stat1["stat"]["rxfw"], 8);
  EXPECT_EQ(stat1["stat"]["ackr"], 0.0);
  servers.next(d, 1000); // the second server's copy

  // The console is flushed after a forwarded packet only.
  air.frame({1});
  next();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  gw->stop();
  EXPECT_EQ(occurrences(gw->out(), "CRC error\n"), 1U) << gw->out();
}

TEST_P(EndToEnd, ConsoleShowsExactlyTheJsonThatWasSent) {
  auto gw = gateway();
  air.frame({1, 2, 3});
  Datagram d;
  next(&d);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string out = gw->out(); // flushed after the forwarded packet
  EXPECT_NE(out.find("stat update: " + firststat.json() + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("rxpk update: " + d.json() + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Packet RSSI: -57, RSSI: " + std::to_string(GetParam().chip->signal) +
                     ", SNR: 9, Length: 3\n"),
            std::string::npos)
      << out;
  EXPECT_NE(d.json().find(R"("size":3,"data":"AQID"}]})"), std::string::npos) << d.json();
}

TEST_P(EndToEnd, TheTokenSequenceRestartsWithTheProgram) {
  std::vector<std::vector<uint8_t>> runs[2];
  for (auto &tokens : runs) {
    auto gw = gateway();
    ASSERT_GE(firststat.bytes.size(), 12U) << "no status report\n" << gw->err();
    tokens.push_back({firststat.bytes[1], firststat.bytes[2]});
    for (int k = 0; k < 3; k++) {
      air.frame({static_cast<uint8_t>(k)});
      Datagram d;
      next(&d);
      ASSERT_GE(d.bytes.size(), 12U) << "no datagram for frame " << k << "\n" << gw->err();
      tokens.push_back({d.bytes[1], d.bytes[2]});
      EXPECT_EQ(d.bytes[0], 1);
      EXPECT_EQ(d.bytes[3], 0);
      EXPECT_EQ(d.bytes[7], 0xFF);
      EXPECT_EQ(d.bytes[8], 0xFF);
    }
  }
  EXPECT_EQ(runs[0], runs[1]);
  EXPECT_NE(runs[0][0], runs[0][1]) << "each datagram draws a fresh token";
}

TEST_P(EndToEnd, AnUnrecognisedChipStopsTheProgramBeforeAnythingIsSent) {
  Process gw(program(), {}, env({"LORARELAY_SIM_CHIP=absent"}));
  EXPECT_EQ(gw.wait(5000), 1);
  EXPECT_EQ(gw.out(), "Unrecognized transceiver.\nVersion: 0x0\n");
  EXPECT_TRUE(servers.quiet(300));
}

// Settings from the environment reach every part: the servers' port, the channel the chip is
// set to, the reports, and the pins (the simulated chip is wired to the pins the gateway uses).
TEST_P(EndToEnd, SettingsGivenInTheEnvironmentAreUsed) {
  Servers other(1701);
  ASSERT_TRUE(other.bound()) << "port 1701 is taken";
  std::vector<std::string> settings = chip().moved;
  settings.insert(settings.end(),
                  {"LORARELAY_PORT=1701", "LORARELAY_SF=9", "LORARELAY_FREQ=868300000",
                   "LORARELAY_DESCRIPTION=roof", "LORARELAY_LAT=52.37"});
  Process gw(program(), {}, env(settings));
  const auto stat = nlohmann::json::parse(bothservers(other).json());
  EXPECT_EQ(stat["stat"]["desc"], "roof");
  EXPECT_EQ(stat["stat"]["lati"], 52.37);
  air.frame({1, 2, 3}, {{"sf", 9}, {"freq", 868300000}});
  const auto rxpk = nlohmann::json::parse(bothservers(other).json());
  EXPECT_EQ(rxpk["rxpk"][0]["datr"], "SF9BW125");
  EXPECT_EQ(rxpk["rxpk"][0]["freq"], 868.3);
  EXPECT_TRUE(servers.quiet(100)) << "nothing goes to port 1700";
  gw.stop();
  EXPECT_NE(gw.out().find("Listening at SF9 on 868.300000 Mhz.\n"), std::string::npos) << gw.out();
}

TEST_P(EndToEnd, TheChipIsDetectedAndForwards) {
  auto gw = gateway();
  air.frame({9, 8, 7}, {{"rssi", -40}});
  const auto report = next();
  EXPECT_EQ(report["rxpk"][0]["rssi"], -40);
  std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the flush follows the send
  gw->stop();
  EXPECT_EQ(gw->out().rfind(detectedline(chip()), 0), 0U) << gw->out();
}

// The SX1268 and the LLCC68, which cannot take the tests' channel or its RX2, on channels of their
// own with the SX1262's wiring: each is found, named as it starts, and forwards.
TEST_P(EndToEnd, TheOtherSx126xPartsAreDetectedAndForward) {
  if (std::string(chip().family) != "SX126x") {
    GTEST_SKIP() << "the SX126x family's other parts run on its row";
  }
  const struct {
    const char *sim, *name;
    uint32_t hz;
    int sf;
  } parts[] = {{"sx1268", "SX1268", 433175000, 7}, {"llcc68", "LLCC68", 868100000, 9}};
  for (const auto &part : parts) {
    SCOPED_TRACE(part.name);
    auto gw = gateway({std::string("LORARELAY_SIM_CHIP=") + part.sim,
                       "LORARELAY_FREQ=" + std::to_string(part.hz),
                       "LORARELAY_SF=" + std::to_string(part.sf)});
    air.frame({6, 5, 4}, {{"freq", part.hz}, {"sf", part.sf}});
    const auto report = next();
    EXPECT_EQ(report["rxpk"][0]["data"], "BgUE") << report.dump();
    EXPECT_EQ(report["rxpk"][0]["freq"], part.hz / 1e6);
    EXPECT_EQ(report["rxpk"][0]["datr"], "SF" + std::to_string(part.sf) + "BW125");
    gw->stop();
    EXPECT_EQ(gw->out().rfind(std::string(part.name) + " detected, starting.\n", 0), 0U)
        << gw->out();
  }
}

TEST_P(EndToEnd, MalformedFramesAreIgnoredWithALine) {
  auto gw = gateway();
  air.send("not json");
  air.send(R"({"data":5})");
  air.send(R"({"data":"A"})");
  air.frame({4, 5});
  const auto report = next();
  EXPECT_EQ(report["rxpk"][0]["size"], 2);
  EXPECT_TRUE(gw->running());
  gw->stop();
  EXPECT_EQ(occurrences(gw->err(), "ignored a malformed frame"), 3U) << gw->err();
}

TEST_P(EndToEnd, TheSimulatedHardwareRefusesSettingsItCannotBe) {
  const std::pair<const char *, const char *> cases[] = {
      {"LORARELAY_SIM_CHIP=sx1277",
       "LORARELAY_SIM_CHIP must be sx1276, sx1272, sx1262, sx1268, llcc68, absent or a byte"},
      {"LORARELAY_SIM_CHIP=0x100",
       "LORARELAY_SIM_CHIP must be sx1276, sx1272, sx1262, sx1268, llcc68, absent or a byte"},
      {"LORARELAY_SIM_AIR=198.51.100.1:1681", "LORARELAY_SIM_AIR must be a loopback address"},
      {"LORARELAY_SIM_AIR=127.0.0.1", "LORARELAY_SIM_AIR must be a loopback address"},
      {"LORARELAY_SIM_PACING=no", "LORARELAY_SIM_PACING must be on or off"},
      {"LORARELAY_SIM_BUS=fast", "LORARELAY_SIM_BUS must be on or off"},
      {"LORARELAY_SIM_DOWNLINK=198.51.100.1:1682", "LORARELAY_SIM_DOWNLINK must be a loopback"},
      {"LORARELAY_SIM_HEARD=127.0.0.1", "LORARELAY_SIM_HEARD must be a loopback address and port"},
  };
  for (const auto &[setting, message] : cases) {
    Process gw(program(), {}, env({setting}));
    EXPECT_EQ(gw.wait(5000), 1) << setting;
    EXPECT_NE(gw.err().find(message), std::string::npos) << gw.err();
  }
  EXPECT_TRUE(servers.quiet(100));
}

TEST_P(EndToEnd, IdentifierComesFromEth0OrIsZeroWithoutIt) {
  if (!testenv::privatenetwork()) {
    GTEST_SKIP() << "needs a private network namespace: " << testenv::noprivatenetwork();
  }
  struct Case {
    bool witheth0;
    const char *line;
    std::vector<uint8_t> id;
  };
  const Case cases[] = {
      {false, "Gateway ID: 00:00:00:ff:ff:00:00:00\n", {0, 0, 0, 0xFF, 0xFF, 0, 0, 0}},
      {true,
       "Gateway ID: 02:5e:10:ff:ff:00:00:01\n",
       {0x02, 0x5E, 0x10, 0xFF, 0xFF, 0x00, 0x00, 0x01}},
  };
  for (const Case &c : cases) {
    if (c.witheth0) {
      ASSERT_EQ(
          testenv::shell("ip link add eth0 address 02:5e:10:00:00:01 type veth peer name peer0"),
          0);
    }
    auto gw = gateway();
    ASSERT_GE(firststat.bytes.size(), 12U) << "no status report\n" << gw->err();
    EXPECT_EQ(std::vector<uint8_t>(firststat.bytes.begin() + 4, firststat.bytes.begin() + 12),
              c.id);
    air.frame({1}); // the console is flushed after a forwarded packet
    next();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    gw->stop();
    EXPECT_NE(gw->out().find(std::string(c.line) +
                             "Listening at SF7 on 868.100000 Mhz.\n------------------\n"),
              std::string::npos)
        << gw->out();
    EXPECT_EQ(occurrences(gw->err(), "set LORARELAY_IFACE"), c.witheth0 ? 0U : 1U) << gw->err();
    if (c.witheth0) {
      testenv::shell("ip link del eth0");
    }
  }
}

// A server that cannot be reached costs the other nothing: it gets every datagram, the gateway
// says the failing one once and goes on, and says when it is reached again.
TEST_P(EndToEnd, AnUnreachableServerCostsTheOtherNothing) {
  if (!testenv::privatenetwork()) {
    GTEST_SKIP() << "needs a private network namespace whose routes it can change: "
                 << testenv::noprivatenetwork();
  }
  // Only 127.0.0.1 keeps its route: the first server is reached, the second is not.
  ASSERT_EQ(testenv::shell("ip route del local 127.0.0.0/8 dev lo table local"), 0);
  Process gw(program(), {}, env());
  Datagram d;
  ASSERT_TRUE(servers.next(d, 5000)) << gw.err();
  EXPECT_EQ(d.to, "127.0.0.1");
  EXPECT_NE(d.json().find("\"stat\""), std::string::npos);
  constexpr int FRAMES = 3;
  for (int k = 0; k < FRAMES; k++) {
    air.frame(pattern(5));
    ASSERT_TRUE(servers.next(d, 5000)) << "uplink " << k << gw.err();
    EXPECT_EQ(d.to, "127.0.0.1");
    EXPECT_NE(d.json().find("\"rxpk\""), std::string::npos);
  }
  EXPECT_TRUE(servers.quiet(100));
  testenv::shell("ip route add local 127.0.0.0/8 dev lo table local");
  air.frame(pattern(5));
  ASSERT_EQ(servers.pair(d), "") << gw.err();
  EXPECT_TRUE(gw.running());
  gw.stop();
  EXPECT_EQ(occurrences(gw.err(), "lorarelay: cannot send to server 2, 127.0.0.2 (127.0.0.2) port "
                                  "1700 (LORARELAY_SERVER2): Network is unreachable;"),
            1U)
      << gw.err();
  EXPECT_NE(gw.err().find("lorarelay: server 2 (127.0.0.2) takes datagrams again, after " +
                          std::to_string(FRAMES + 1) + " not sent"),
            std::string::npos)
      << gw.err();
}

TEST_P(EndToEnd, EachLineReachesAPipeAsItIsWritten) {
  auto gw = gateway();
  // No packet has been forwarded, so nothing but line buffering has sent these on.
  EXPECT_TRUE(eventually([&] { return gw->out().find("stat update: ") != std::string::npos; }))
      << gw->out();
  EXPECT_NE(gw->out().find("Listening at SF7 on 868.100000 Mhz.\n"), std::string::npos);
}

// Under `lorarelay | head -n 3`, or a log reader that restarts, console lines can no longer be
// written; the gateway goes on forwarding, the announced packet included.
TEST_P(EndToEnd, ALostConsoleReaderCostsNoPacket) {
  Process gw(program(), {}, env(), Process::Output::gonereader);
  firststat = bothservers(servers, 5000);
  ASSERT_FALSE(firststat.bytes.empty()) << gw.err();
  for (size_t n : {1U, 13U, 51U}) {
    air.frame(pattern(n));
    const ordered_json j = next();
    EXPECT_EQ(j["rxpk"][0]["size"], n) << j.dump();
  }
  EXPECT_TRUE(gw.running()) << gw.err();
}

// The next datagram of the given kind, the others skipped.
bool nextofkind(Servers &servers, uint8_t kind, Datagram &d, int timeoutms = 5000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutms);
  while (servers.next(d, until)) {
    if (d.bytes.size() >= 4 && d.bytes[protocol::AT_KIND] == kind &&
        (kind != protocol::PUSH_DATA || d.json().find("\"rxpk\"") != std::string::npos)) {
      return true;
    }
  }
  return false;
}

void EndToEnd::downlinking(std::vector<std::string> more, size_t n, Downlinking &d) {
  more.insert(more.begin(), "LORARELAY_DOWNLINK=on");
  d.gw = std::make_unique<Process>(program(), std::vector<std::string>{}, env(more));
  ASSERT_TRUE(nextofkind(servers, protocol::PULL_DATA, d.pull)) << d.gw->err();
  air.frame(pattern(n));
  ASSERT_TRUE(nextofkind(servers, protocol::PUSH_DATA, d.up)) << d.gw->err();
  ASSERT_TRUE(nextofkind(servers, protocol::PUSH_DATA, d.up2)) << d.gw->err();
  d.tmst = ordered_json::parse(d.up.json())["rxpk"][0]["tmst"];
}

// A join request, the join accept in RX1 one second after it, a downlink in RX2 two seconds
// after, one at once (class C), and uplinks heard again after each. Each uplink's tmst is the
// modelled end of its reception, as the simulated air tells it.
TEST_P(EndToEnd, DownlinkAnswersInTheReceiveWindowsAndListensAgain) {
  DownlinkListener radio;
  ASSERT_TRUE(radio.bound()) << "port 1682 is taken";
  DownlinkListener heard(1683);
  ASSERT_TRUE(heard.bound()) << "port 1683 is taken";
  Process gw(program(), {}, env({"LORARELAY_DOWNLINK=on", "LORARELAY_SIM_HEARD=127.0.0.1:1683"}));
  Datagram pull;
  ASSERT_TRUE(nextofkind(servers, protocol::PULL_DATA, pull)) << gw.err();
  ASSERT_TRUE(
      servers.reply("127.0.0.1", pull, {2, pull.bytes[1], pull.bytes[2], protocol::PULL_ACK}));
  struct Window {
    const char *what;
    uint32_t delay; // us after the uplink's end; 0: at once
    double mhz;
    const char *datr;
  };
  const Window windows[] = {Window{"RX1", 1000000, 868.1, "SF7BW125"},
                            Window{"RX2", 2000000, 869.525, "SF9BW125"},
                            Window{"class C", 0, 869.525, "SF9BW125"}};
  // A machine too busy to run the gateway on time makes it refuse to start a transmission late,
  // which it says: such a window is tried again, twice at most.
  int retries = 0;
  int refused = 0; // under the emulator: refused as late, as the gateway says
  // The chip hears nothing that begins before it receives again after a transmission, which the
  // simulated board says ("deaf for ..."), however long a busy machine makes the gateway take.
  size_t transmitted = 0;
  const auto receiving = [&] {
    return eventually(
        [&] { return occurrences(gw.err(), "lorarelay-sim: deaf for") >= transmitted; });
  };
  for (size_t i = 0; i < std::size(windows); i++) {
    const Window &w = windows[i];
    SCOPED_TRACE(w.what);
    ASSERT_TRUE(receiving()) << gw.err();
    air.frame(pattern(23));
    Datagram up;
    ASSERT_TRUE(nextofkind(servers, protocol::PUSH_DATA, up)) << gw.err();
    EXPECT_EQ(up.bytes[protocol::AT_VERSION], 2);
    const uint32_t tmst = ordered_json::parse(up.json())["rxpk"][0]["tmst"];
    const ordered_json told = heard.next(1000);
    ASSERT_FALSE(told.is_discarded()) << gw.err();
    EXPECT_EQ(told["data"], "FzxhhqvQ9Ro/ZImu0/gdQmeMsdb7IEU=");
    EXPECT_EQ(told["heard"], true);
    EXPECT_EQ(static_cast<uint32_t>(told["end"].get<uint64_t>()), tmst);
    const std::vector<uint8_t> accept = pattern(17);
    std::string b64(32, '\0');
    b64.resize(static_cast<size_t>(bin_to_b64(accept.data(), 17, b64.data(), 32)));
    ordered_json txpk = {{"imme", w.delay == 0}, {"freq", w.mhz},  {"rfch", 0},     {"powe", 14},
                         {"modu", "LORA"},       {"datr", w.datr}, {"codr", "4/5"}, {"ipol", true},
                         {"size", 17},           {"data", b64}};
    if (w.delay != 0) {
      txpk["tmst"] = tmst + w.delay;
    }
    ASSERT_TRUE(servers.reply("127.0.0.1", up, pullresp(txpk, 0x4000)));
    Datagram ack;
    ASSERT_TRUE(nextofkind(servers, protocol::TX_ACK, ack)) << gw.err();
    EXPECT_EQ(ack.json(), R"({"txpk_ack":{"error":"NONE"}})");
    const ordered_json sent = radio.next(4000);
    const bool late =
        sent.is_discarded() && refusedmorethan(gw, static_cast<size_t>(retries + refused));
    if (late && emulated()) {
      // Under the emulator a late start measures the emulator: the gateway's reasoned refusal
      // of this transmission is what is checked.
      refused++;
      continue;
    }
    if (late && retries < 2) {
      retries++;
      i--;
      continue;
    }
    ASSERT_FALSE(sent.is_discarded()) << gw.err();
    transmitted++;
    EXPECT_EQ(sent["data"], b64);
    EXPECT_NEAR(sent["freq"].get<double>(), w.mhz * 1e6, 61);
    EXPECT_EQ(sent["sf"], w.datr == std::string("SF7BW125") ? 7 : 9);
    EXPECT_EQ(sent["bw"], 125);
    EXPECT_EQ(sent["cr"], "4/5");
    EXPECT_EQ(sent["ipol"], true);
    EXPECT_EQ(sent["power"], 14);
    if (w.delay != 0 && !emulated()) {
      const auto start = static_cast<uint32_t>(sent["start"].get<uint64_t>());
      const auto error = static_cast<int32_t>(start - (tmst + w.delay));
      EXPECT_LT(std::abs(error), 3000) << "started " << error << " us from the window";
    }
  }
  // Reception as before: the next uplink is forwarded.
  ASSERT_TRUE(receiving()) << gw.err();
  air.frame(pattern(5));
  Datagram up;
  EXPECT_TRUE(nextofkind(servers, protocol::PUSH_DATA, up)) << gw.err();
  EXPECT_EQ(heard.next(1000)["data"], "BSpPdJk=");
  gw.stop();
  EXPECT_EQ(occurrences(gw.out(), "txpk sent: 17 bytes"), 3U - static_cast<size_t>(refused))
      << gw.out();
  EXPECT_EQ(latestarts(gw.err()), static_cast<size_t>(retries + refused));
}

// SIGTERM, SIGINT and SIGHUP stop the gateway with one line and status 0, the chip asleep: a
// transmission that ends within 100 ms is let finish, a longer one is cut at once, which the
// simulated board tells with its real end and "cut".
TEST_P(EndToEnd, ASignalStopsTheGatewayCleanly) {
  DownlinkListener radio;
  ASSERT_TRUE(radio.bound()) << "port 1682 is taken";
  struct Case {
    int signal;
    const char *name;
    const char *datr; // of a 255-byte transmission; "": none
    int after_ms;     // the signal, this long after the TX_ACK
    bool cut;
  };
  const Case cases[] = {
      {SIGTERM, "SIGTERM", "SF12BW125", 1000, true}, // 9 s on air
      {SIGINT, "SIGINT", "SF7BW125", 390, false},    // 400 ms on air: its last 10 ms or so
      {SIGHUP, "SIGHUP", "", 0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.cut && *c.datr != 0 && emulated()) {
      continue; // whether the signal comes in the last 100 ms is the emulator's
    }
    // A machine too busy to start the transmission on time makes the gateway refuse it as late,
    // which it says: the case is tried again with a new gateway, twice at most.
    for (int attempt = 0; attempt < 3; attempt++) {
      Downlinking ready;
      ASSERT_NO_FATAL_FAILURE(downlinking({}, 5, ready));
      Process &gw = *ready.gw;
      if (*c.datr != 0) {
        const std::vector<uint8_t> payload = pattern(255);
        std::string b64(345, '\0');
        b64.resize(static_cast<size_t>(bin_to_b64(payload.data(), 255, b64.data(), 345)));
        const ordered_json txpk = {
            {"imme", true},   {"freq", 868.1}, {"rfch", 0},    {"powe", 14},  {"modu", "LORA"},
            {"datr", c.datr}, {"codr", "4/5"}, {"ipol", true}, {"size", 255}, {"data", b64}};
        ASSERT_TRUE(servers.reply("127.0.0.1", ready.up, pullresp(txpk, 0x4000)));
        Datagram ack;
        ASSERT_TRUE(nextofkind(servers, protocol::TX_ACK, ack)) << gw.err();
        EXPECT_EQ(ack.json(), R"({"txpk_ack":{"error":"NONE"}})");
        std::this_thread::sleep_for(std::chrono::milliseconds(c.after_ms));
      }
      const auto signalled = std::chrono::steady_clock::now();
      kill(gw.pid(), c.signal);
      EXPECT_EQ(gw.wait(3000), 0) << gw.err();
      const std::string out = gw.out();
      EXPECT_EQ(out.substr(out.rfind('\n', out.size() - 2) + 1),
                std::string("stopping on ") + c.name + "\n")
          << out;
      if (*c.datr == 0) {
        break;
      }
      const ordered_json sent = radio.next(2000);
      if (sent.is_discarded() && attempt < 2 && latestarts(gw.err()) > 0) {
        continue;
      }
      ASSERT_FALSE(sent.is_discarded()) << gw.err();
      EXPECT_EQ(sent.value("cut", false), c.cut) << sent.dump();
      const auto end = std::chrono::steady_clock::time_point(
          std::chrono::microseconds(sent["end"].get<uint64_t>()));
      if (c.cut) {
        // Cut where the signal came, not at its end 8 s later.
        EXPECT_LT(end - signalled, std::chrono::seconds(1)) << sent.dump();
        EXPECT_LT(sent["end"].get<uint64_t>() - sent["start"].get<uint64_t>(), 3000000U);
      } else {
        EXPECT_EQ(occurrences(out, "txpk sent: 255 bytes"), 1U) << out;
      }
      break;
    }
  }
}

// A flood of datagrams for 3 s, as fast as two threads send them: PULL_ACKs with a wrong token
// from a server's address and PULL_RESPs from a stranger, either of which anyone can send. Every
// uplink the chip hears meanwhile is forwarded, the transmission accepted before the flood goes
// out on time in the middle of it, and standard error gets a few lines, not one a datagram. The
// transmission never starts early; a machine too busy to run the gateway on time may make it late,
// or have the gateway refuse it as late, which it says: then the whole run is tried again, twice
// at most.
TEST_P(EndToEndLong, AFloodLosesNoUplinkNorAcceptedTransmission) {
  DownlinkListener radio;
  ASSERT_TRUE(radio.bound()) << "port 1682 is taken";
  const auto run = [&](bool last, bool &held) {
    Downlinking ready;
    ASSERT_NO_FATAL_FAILURE(downlinking({}, 13, ready));
    Process &gw = *ready.gw;
    const uint32_t tmst = ready.tmst;
    const ordered_json txpk = {
        {"imme", false},  {"tmst", tmst + 2000000}, {"freq", 868.1}, {"rfch", 0},    {"powe", 14},
        {"modu", "LORA"}, {"datr", "SF7BW125"},     {"codr", "4/5"}, {"ipol", true}, {"size", 3},
        {"data", "AQID"}};
    ASSERT_TRUE(servers.reply("127.0.0.1", ready.up, pullresp(txpk, 0x4000)));
    Datagram ack;
    ASSERT_TRUE(nextofkind(servers, protocol::TX_ACK, ack)) << gw.err();
    EXPECT_EQ(ack.json(), R"({"txpk_ack":{"error":"NONE"}})");

    testenv::Flood flood(servers, ready.pull,
                         {2, static_cast<uint8_t>(ready.pull.bytes[1] ^ 0x55), ready.pull.bytes[2],
                          protocol::PULL_ACK},
                         pullresp(txpk, 0x4001));
    constexpr size_t UPLINKS = 60; // one every 50 ms, each 46 ms on air
    for (size_t i = 0; i < UPLINKS; i++) {
      air.frame(pattern(13));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const uint32_t flooded = flood.stop();
    size_t forwarded = 1;
    for (Datagram d; servers.next(d, 500);) {
      forwarded += d.to == "127.0.0.1" && d.bytes.size() > protocol::HEADER_LENGTH &&
                           d.bytes[protocol::AT_KIND] == protocol::PUSH_DATA &&
                           d.json().find("\"rxpk\"") != std::string::npos
                       ? 1
                       : 0;
    }
    const ordered_json sent = radio.next(1000);
    // Until the count of the lines left unsaid is due, 5 s after the first.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    gw.stop();
    const std::string err = gw.err();
    // Thousands a second even on 2 cores shared with another test and the flood at the lowest
    // priority: far more than the 8 a pass the gateway takes.
    EXPECT_GT(flooded, 10000U) << "a flood";
    const size_t heard = occurrences(err, "lorarelay-sim: heard ");
    EXPECT_GE(heard, UPLINKS - 3) << "only those the transmission made the chip miss go unheard";
    EXPECT_EQ(forwarded, heard) << "every uplink heard is forwarded";
    EXPECT_EQ(occurrences(err, "overwrote"), 0U);
    EXPECT_LT(occurrences(err, "lorarelay: "), 20U) << err.substr(0, 3000);
    EXPECT_EQ(occurrences(err, "lorarelay: ignored a PULL_ACK from 127.0.0.1:"), 1U)
        << err.substr(0, 3000);
    EXPECT_NE(err.find("more PULL_ACKs with a token not the last PULL_DATA's, ignored in the last"),
              std::string::npos)
        << err.substr(0, 3000);
    const bool refused = sent.is_discarded() && occurrences(err, " us after its moment") == 1;
    const int32_t error =
        sent.is_discarded()
            ? 0
            : static_cast<int32_t>(static_cast<uint32_t>(sent["start"].get<uint64_t>()) -
                                   (tmst + 2000000));
    EXPECT_GT(error, -3000) << "started " << -error << " us before the moment asked";
    if (!last && (refused || error >= 3000)) {
      held = true;
      return;
    }
    ASSERT_FALSE(sent.is_discarded())
        << "the accepted transmission was not sent: " << err.substr(0, 3000);
    EXPECT_LT(error, 3000) << "started " << error << " us after the moment asked";
  };
  bool held = true;
  for (int attempt = 1; held && attempt <= 3; attempt++) {
    held = false;
    run(attempt == 3, held);
  }
}

// Each PULL_RESP the gateway cannot send as asked is answered with its error; one from a stranger
// is not answered at all.
TEST_P(EndToEnd, DownlinkAnswersWhatItCannotSendWithItsErrorAndIgnoresStrangers) {
  DownlinkListener radio;
  ASSERT_TRUE(radio.bound()) << "port 1682 is taken";
  Downlinking ready;
  ASSERT_NO_FATAL_FAILURE(downlinking({}, 3, ready));
  Process &gw = *ready.gw;
  const Datagram &up = ready.up2;
  const uint32_t tmst = ready.tmst;
  const auto ask = [&](const ordered_json &change) {
    ordered_json t = {
        {"imme", false},  {"tmst", tmst + 1000000}, {"freq", 868.1}, {"rfch", 0},    {"powe", 14},
        {"modu", "LORA"}, {"datr", "SF7BW125"},     {"codr", "4/5"}, {"ipol", true}, {"size", 3},
        {"data", "AQID"}};
    t.update(change);
    for (const auto &[key, value] : change.items()) {
      if (value.is_null()) {
        t.erase(key);
      }
    }
    return t;
  };
  struct Case {
    const char *what;
    ordered_json change;
    const char *answer;
  };
  const Case cases[] = {
      {"more power than allowed", {{"powe", 20}}, R"({"txpk_ack":{"warn":"TX_POWER","value":14}})"},
      {"overlapping it",
       {{"tmst", tmst + 1010000}},
       R"({"txpk_ack":{"error":"COLLISION_PACKET"}})"},
      {"past", {{"tmst", tmst - 1000}}, R"({"txpk_ack":{"error":"TOO_LATE"}})"},
      {"too far ahead", {{"tmst", tmst + 40000000}}, R"({"txpk_ack":{"error":"TOO_EARLY"}})"},
      {"433 MHz: outside the transmit range, and the SX1272's band",
       {{"freq", 433.175}},
       R"({"txpk_ack":{"error":"TX_FREQ"}})"},
      {"a class B time",
       {{"tmst", nullptr}, {"tmms", 1}},
       R"({"txpk_ack":{"error":"GPS_UNLOCKED"}})"},
      {"size not the payload's", {{"size", 4}}, R"({"txpk_ack":{"error":"MALFORMED"}})"},
  };
  uint16_t token = 0x100;
  for (const Case &c : cases) {
    ASSERT_TRUE(servers.reply("127.0.0.2", up, pullresp(ask(c.change), ++token)));
    Datagram ack;
    ASSERT_TRUE(nextofkind(servers, protocol::TX_ACK, ack)) << c.what << gw.err();
    EXPECT_EQ(ack.to, "127.0.0.2") << c.what;
    EXPECT_EQ(ack.bytes[1] << 8 | ack.bytes[2], token) << c.what;
    EXPECT_EQ(ack.json(), c.answer) << c.what;
  }
  // A stranger: the right address at another port, which the kernel drops at server 2's socket.
  const int stranger = socket(AF_INET, SOCK_DGRAM, 0);
  const auto bytes = pullresp(ask({{"tmst", tmst + 3000000}}), 0x7777);
  sendto(stranger, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr *>(&up.from),
         sizeof up.from);
  close(stranger);
  Datagram ack;
  EXPECT_FALSE(nextofkind(servers, protocol::TX_ACK, ack, 500)) << ack.json();
  // Only the loud one goes out, at the most allowed; on a machine too busy to run the gateway on
  // time it is refused for being late instead, which the gateway says.
  const ordered_json sent = radio.next(3000);
  if (!sent.is_discarded() || occurrences(gw.err(), "us after its moment") != 1) {
    ASSERT_FALSE(sent.is_discarded()) << gw.err();
    EXPECT_EQ(sent["power"], 14);
  }
  EXPECT_TRUE(radio.next(2500).is_discarded()) << "nothing else";
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true; // freed memory stays in quarantine: resident size only grows
#elif defined(__has_feature)
constexpr bool sanitized = __has_feature(address_sanitizer);
#else
constexpr bool sanitized = false;
#endif

// Every length the chip takes, random payloads, each good frame among frames with a bad CRC,
// frames the chip must not hear and malformed datagrams: exactly the good ones are forwarded,
// once to each server, and the next status report counts them all.
TEST_P(EndToEndLong, ForwardsExactlyTheGoodFramesAmongBadInputAtLoad) {
  // The bus's time is left out too: this is about what is forwarded, not how fast.
  auto gw = gateway({"LORARELAY_SIM_PACING=off", "LORARELAY_SIM_BUS=off"});
  std::mt19937 random(1700);
  const auto payload = [&](size_t n) {
    std::vector<uint8_t> v(n);
    for (auto &b : v) {
      b = static_cast<uint8_t>(random());
    }
    return v;
  };
  // Frames the chip must not hear, and one it hears with a bad CRC.
  const ordered_json unheard[] = {
      {{"sf", 8}}, {{"bw", 250}}, {{"sync", 0x12}}, {{"freq", 869525000}}, {{"crc", false}}};
  const std::string malformed[] = {"{", R"({"data":"QQ==","sf":7.5})", R"({"data":"*"})",
                                   std::string(5000, '{')};
  long halfway = 0;
  unsigned crcerrors = 0;
  constexpr size_t longest = 128;
  for (size_t n = 0; n <= longest; n++) {
    air.send(malformed[n % std::size(malformed)]);
    const auto &other = unheard[n % std::size(unheard)];
    air.frame(payload(n), other);
    air.frame(payload(n), {{"crc", false}});
    crcerrors += other.contains("crc") ? 2 : 1;
    const auto good = payload(n);
    air.frame(good);
    const auto report = next();
    ASSERT_TRUE(report.contains("rxpk")) << report.dump();
    const auto text = report["rxpk"][0]["data"].get<std::string>();
    std::vector<uint8_t> back(256);
    back.resize(static_cast<size_t>(
        b64_to_bin(text.c_str(), static_cast<int>(text.size()), back.data(), 256)));
    ASSERT_EQ(back, good) << n << " bytes";
    if (n == longest / 2) {
      halfway = gw->memorykb("VmRSS");
    }
  }
  Datagram d;
  ASSERT_TRUE(servers.next(d, 35000));
  const auto stat = ordered_json::parse(d.json());
  ASSERT_TRUE(stat.contains("stat")) << "nothing but the good frames was forwarded: " << d.json();
  EXPECT_EQ(stat["stat"]["rxok"], longest + 1);
  EXPECT_EQ(stat["stat"]["rxfw"], longest + 1);
  EXPECT_EQ(stat["stat"]["rxnb"], longest + 1 + crcerrors);
  EXPECT_TRUE(gw->running());
  const long end = gw->memorykb("VmRSS");
  if (!sanitized) {
    EXPECT_LE(end - halfway, 64) << "resident kB at halfway " << halfway << ", at the end " << end;
  }
}

INSTANTIATE_TEST_SUITE_P(Boards, EndToEnd, ::testing::ValuesIn(everychip()), rigname);
INSTANTIATE_TEST_SUITE_P(Boards, EndToEndLong, ::testing::ValuesIn(rigs(longtestchips())), rigname);

// The program's arguments: --version, --help, and nothing else.
TEST(CommandLine, AnswersVersionAndRefusesUnknownArguments) {
  Process version("lorarelay", {"--version"});
  EXPECT_EQ(version.wait(5000), 0);
  EXPECT_EQ(version.out(), std::string("lorarelay ") + LORARELAY_VERSION + "\n");
  const std::vector<std::vector<std::string>> unknown = {
      {"-h"}, {"--helpme"}, {"--help", "more"}, {"run"}, {""}};
  for (const auto &args : unknown) {
    Process p("lorarelay", args);
    EXPECT_EQ(p.wait(5000), 2) << args[0];
    EXPECT_EQ(p.out(), "");
    EXPECT_NE(p.err().find("usage: lorarelay [--help | --version]\n"), std::string::npos)
        << p.err();
  }
}

TEST(CommandLine, HelpShowsEachSettingItsDefaultAndTheValueInForce) {
  Process help("lorarelay", {"--help"}, {"LORARELAY_SF=9"});
  EXPECT_EQ(help.wait(5000), 0);
  const std::string out = help.out();
  EXPECT_NE(out.find(std::string("  LORARELAY_SF\n      LoRa spreading factor, 7 to 12\n"
                                 "      build default \"") +
                     LORARELAY_SF_DEFAULT + "\", in force \"9\"\n"),
            std::string::npos)
      << out;
  for (const char *name : {"LORARELAY_SERVER1", "LORARELAY_SERVER2", "LORARELAY_PORT",
                           "LORARELAY_IFACE", "LORARELAY_PIN_RST", "LORARELAY_DESCRIPTION"}) {
    EXPECT_NE(out.find(std::string("\n  ") + name + "\n"), std::string::npos) << name;
  }
}

// lorarelay itself, on a machine with no radio: it names what is missing and ends as the gateway
// always has. Where the machine has such devices, the test leaves them alone.
TEST(HardwareBuild, WithoutDevicesNamesThemAndEndsAsTheGatewayAlways) {
  if (access("/dev/gpiochip0", F_OK) == 0 || access("/dev/spidev0.0", F_OK) == 0) {
    GTEST_SKIP() << "this machine has GPIO or SPI devices, which a test must not drive";
  }
  Process gw("lorarelay");
  EXPECT_EQ(gw.wait(10000), 1);
  EXPECT_EQ(gw.out(), "Unrecognized transceiver.\nVersion: 0x0\n");
  EXPECT_NE(gw.err().find("lorarelay: cannot open /dev/gpiochip0: No such file or directory"),
            std::string::npos)
      << gw.err();
  EXPECT_NE(gw.err().find("lorarelay: cannot open /dev/spidev0.0: No such file or directory; "
                          "enable SPI"),
            std::string::npos)
      << gw.err();
  // Without spidev the hint is SPI's, not the wiring's.
  EXPECT_NE(gw.err().find("lorarelay: SPI channel 0 (/dev/spidev0.0) is not available"),
            std::string::npos)
      << gw.err();
  EXPECT_EQ(gw.err().find("wiring"), std::string::npos) << gw.err();
}

// The monitor takes the servers' place here, and the virtual end-device the air's.
TEST(Tools, MonitorShowsEveryDatagramAndItsAcknowledgementsChangeNothing) {
  Process monitor("lorarelay-monitor", {"--json", "127.0.0.1", "127.0.0.2"});
  ASSERT_TRUE(eventually([&] { return monitor.err().find("listening on") != std::string::npos; }));
  Process gw("lorarelay-sim");
  // The first status report follows the gateway's start-up: from then on it is listening.
  ASSERT_TRUE(eventually([&] { return monitor.out().find("\"stat\"") != std::string::npos; }));
  constexpr size_t frames = 40;
  Process node("lorarelay-node",
               {"--count", std::to_string(frames), "--interval", "20", "--size", "5"});
  ASSERT_EQ(node.wait(10000), 0) << node.err();
  // Each frame takes about 31 ms of air, more than the interval, so they queue up on the channel.
  EXPECT_TRUE(eventually([&] { return occurrences(monitor.out(), "\n") == 2U * (frames + 1); }))
      << monitor.out();
  EXPECT_TRUE(gw.running()) << gw.err();
  gw.stop();
  monitor.stop();
  // The identifier is whatever this machine's interface gives; the monitor shows it as sent.
  const std::regex idline("Gateway ID: (..):(..):(..):ff:ff:(..):(..):(..)");
  std::smatch id;
  const std::string console = gw.out();
  ASSERT_TRUE(std::regex_search(console, id, idline)) << console;
  const std::string gateway =
      id.str(1) + id.str(2) + id.str(3) + "ffff" + id.str(4) + id.str(5) + id.str(6);

  std::vector<std::string> at;
  std::vector<std::string> data;
  std::istringstream lines(monitor.out());
  for (std::string line; std::getline(lines, line);) {
    const auto j = nlohmann::json::parse(line);
    at.push_back(j["at"]);
    EXPECT_EQ(j["version"], 1);
    EXPECT_EQ(j["kind"], 0);
    EXPECT_EQ(j["gateway"], gateway);
    if (j["body"].contains("rxpk") && j["at"] == "127.0.0.2:1700") {
      data.push_back(j["data"][0]);
    }
  }
  ASSERT_EQ(at.size(), 2U * (frames + 1)) << monitor.out();
  for (size_t i = 0; i < at.size(); i += 2) {
    EXPECT_EQ(at[i], "127.0.0.1:1700");
    EXPECT_EQ(at[i + 1], "127.0.0.2:1700");
  }
  ASSERT_EQ(data.size(), frames);
  EXPECT_EQ(data[0], "0001020304");
  EXPECT_EQ(data[frames - 1], "2728292a2b");
}

} // namespace

namespace {

// The monitor's window as the next word, among its addresses: it answers in RX2, on RX2's channel,
// and the end-device hears it there.
TEST(Tools, MonitorAnswersInTheWindowAskedForAndTheNodeHearsIt) {
  Process monitor("lorarelay-monitor", {"127.0.0.1", "--downlink", "rx2", "127.0.0.2"});
  ASSERT_TRUE(eventually([&] { return monitor.err().find("listening on") != std::string::npos; }));
  Process gw("lorarelay-sim", {}, {"LORARELAY_DOWNLINK=on"});
  ASSERT_TRUE(eventually([&] { return monitor.out().find("\"stat\"") != std::string::npos; }));
  // A machine too busy to run the gateway on time makes it refuse to start the answer late, which
  // it says: the round trip is tried again, twice at most.
  std::string heard;
  for (size_t attempt = 0; attempt < 3; attempt++) {
    Process node("lorarelay-node", {"--text", "join me", "--rx"});
    ASSERT_EQ(node.wait(15000), 0) << node.err();
    heard = node.out();
    if (heard.find("downlink in RX2") != std::string::npos || !refusedmorethan(gw, attempt)) {
      break;
    }
  }
  EXPECT_NE(heard.find("downlink in RX2: 13 bytes of Base64 \"ZG93bmxpbmsgdGV4dA==\", "
                       "SF12BW125, 869.52"),
            std::string::npos)
      << heard << monitor.out() << gw.err();
  gw.stop();
  monitor.stop();
}

TEST(Tools, RefuseOptionsThatAreNotWhatTheySay) {
  const std::vector<std::vector<std::string>> node = {
      {"--count", "abc"},       {"--count", "-1"},   {"--interval", "1.5"}, {"--size", "abc"},
      {"--size", "256"},        {"--sf", "abc"},     {"--sf", "7x"},        {"--sf", "13"},
      {"--payload", "-1"},      {"--payload", "0g"}, {"--snr", "nan"},      {"--snr", "40"},
      {"--freq", "868e6"},      {"--bw", "124"},     {"--bad-crc", "inf"},  {"--ldro", "yes"},
      {"--rssi", "2147483647"}, {"--count"},         {"--bogus", "1"},      {"--text", "a", "b"}};
  for (const auto &args : node) {
    Process p("lorarelay-node", args);
    EXPECT_EQ(p.wait(5000), 2) << args[0];
    EXPECT_EQ(p.err().rfind("lorarelay-node: ", 0), 0U) << "what is wrong, first: " << p.err();
    EXPECT_NE(p.err().find("usage: lorarelay-node"), std::string::npos) << p.err();
  }
  const std::vector<std::vector<std::string>> monitor = {
      {"--count", "abc"},   {"--seconds", "abc"},  {"--seconds", "nan"},
      {"--seconds", "inf"}, {"--seconds", "1e16"}, {"--seconds", "-1"},
      {"--downlink=rx3"},   {"--bogus"},           {"--count"}};
  for (const auto &args : monitor) {
    Process p("lorarelay-monitor", args);
    EXPECT_EQ(p.wait(5000), 2) << args[0];
    EXPECT_EQ(p.err().rfind("lorarelay-monitor: ", 0), 0U) << "what is wrong, first: " << p.err();
    EXPECT_NE(p.err().find("usage: lorarelay-monitor"), std::string::npos) << p.err();
  }
}

TEST(Tools, MonitorShowsADeeplyNestedDatagramAsMalformed) {
  Process monitor("lorarelay-monitor", {"--json", "--count", "1", "127.0.0.1:1799"});
  ASSERT_TRUE(eventually([&] { return monitor.err().find("listening on") != std::string::npos; }));
  std::string datagram(12, '\0');
  datagram[0] = 1;
  datagram += std::string(32000, '[') + std::string(32000, ']');
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  ASSERT_TRUE(sim::parse_loopback("127.0.0.1:1799", 0, to));
  sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
  close(fd);
  EXPECT_EQ(monitor.wait(5000), 0) << monitor.err();
  const auto line = nlohmann::json::parse(monitor.out());
  EXPECT_TRUE(line["body"].is_null()) << "shown as not JSON";
  EXPECT_EQ(line["length"], datagram.size());
}

} // namespace
