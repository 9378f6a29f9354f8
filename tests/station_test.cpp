// The gateway as a Basics Station: the real process on both boards against an LNS stand-in of our
// own (tests/lns/standin.py, on Python's websockets) on loopback, ws and wss.

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <netdb.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "air.h"
#include "lns.h"
#include "network.h"
#include "process.h"
#include "rigs.h"
#include "servers.h"

namespace {

using nlohmann::json;

template <typename Condition> bool eventually(Condition condition, int ms = 5000) {
  for (int i = 0; i < ms / 10; i++) {
    if (condition()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

std::vector<uint8_t> dataframe(uint32_t devaddr, uint16_t fcnt, std::vector<uint8_t> fopts,
                               int fport, std::vector<uint8_t> payload) {
  std::vector<uint8_t> f = {0x40,
                            static_cast<uint8_t>(devaddr),
                            static_cast<uint8_t>(devaddr >> 8),
                            static_cast<uint8_t>(devaddr >> 16),
                            static_cast<uint8_t>(devaddr >> 24),
                            static_cast<uint8_t>(fopts.size()),
                            static_cast<uint8_t>(fcnt),
                            static_cast<uint8_t>(fcnt >> 8)};
  f.insert(f.end(), fopts.begin(), fopts.end());
  if (fport >= 0) {
    f.push_back(static_cast<uint8_t>(fport));
    f.insert(f.end(), payload.begin(), payload.end());
  }
  // The MIC 0x89abcdef, little-endian: a negative signed 32-bit number.
  f.insert(f.end(), {0xef, 0xcd, 0xab, 0x89});
  return f;
}

// What the station does with the radio (its uplinks, their RSSI and SNR, the chip it names, the
// downlinks and their power) runs on both boards and on every chip of the table.
class Station : public ::testing::TestWithParam<Rig> {
protected:
  void SetUp() override {
    if (!havewebsockets()) {
      GTEST_SKIP() << "needs Python's websockets (python3-websockets)";
    }
  }

  static const char *program() { return GetParam().program; }
  // The environment that puts the gateway on this test's chip, with the entries given over it.
  static std::vector<std::string> env(const std::vector<std::string> &more = {}) {
    return chipenvironment(*GetParam().chip, more);
  }

  std::unique_ptr<Process> gateway(const StationDir &dir, std::vector<std::string> more = {}) {
    more.insert(more.begin(), "LORARELAY_DOWNLINK=on");
    return stationgateway(program(), dir, env(more));
  }

  void frame(const std::vector<uint8_t> &data) {
    sim::Frame f;
    f.data = data;
    air.send(f);
  }

  Air air;
};

// What the client does whatever the chip (the link, TLS, names, the LNS's messages and plans, the
// frames it keeps across a reconnect): on both boards, on the table's first chip.
class StationOneChip : public Station {};

// What the gateway sends: the router-info request, version, the uplinks of every LoRaWAN type
// with their fields, and one clock for every xtime.
TEST_P(Station, SendsVersionAndEachKindOfUplinkOverWs) {
  Lns lns;
  ASSERT_TRUE(lns.listening()) << lns.err();
  const StationSite site;
  site.dir.write("tc.uri", "ws://127.0.0.1:6090\n"); // as an editor leaves it
  const auto gw = gateway(site.dir);
  ASSERT_TRUE(configured(*gw)) << gw->out() << gw->err();

  const auto events = lns.events();
  ASSERT_GE(events.size(), 3U);
  EXPECT_EQ(events[1]["path"], "/router-info");
  EXPECT_EQ(events[2]["msg"], json({{"router", "00-00-00-FF-FF-00-00-00"}}));
  const json version = lns.message("version");
  EXPECT_EQ(version["protocol"], 2);
  for (const char *member : {"station", "firmware", "package", "model", "features"}) {
    EXPECT_TRUE(version[member].is_string()) << member << " in " << version.dump();
  }
  EXPECT_EQ(version["model"], GetParam().chip->name);

  frame(dataframe(0x81234567, 0x0102, {0x02, 0x03}, 5, {0xaa, 0xbb}));
  frame(dataframe(0x01020304, 7, {}, -1, {}));
  const std::vector<uint8_t> join = {0x00, 1,  2,  3,  4,  5,    6,    7,    8,    9,    10,  11,
                                     12,   13, 14, 15, 16, 0x34, 0x12, 0xef, 0xcd, 0xab, 0x89};
  frame(join);
  // Rejoin requests: types 0 and 2 (MHDR, type, NetID, DevEUI, RJcount0, MIC), type 1 (MHDR,
  // type, JoinEUI, DevEUI, RJcount1, MIC); one too short and one of no known type go whole.
  struct Rejoin {
    std::vector<uint8_t> frame;
    json fields; // null: sent as propdf
  };
  const std::vector<uint8_t> mic = {0xef, 0xcd, 0xab, 0x89};
  const auto rejoinframe = [&mic](uint8_t type, std::vector<uint8_t> fields) {
    fields.insert(fields.begin(), {0xc0, type});
    fields.insert(fields.end(), mic.begin(), mic.end());
    return fields;
  };
  const std::vector<uint8_t> rj02 = {3, 2, 1, 1, 2, 3, 4, 5, 6, 7, 8, 0x34, 0x12};
  const std::vector<uint8_t> rj1 = {1,  2,  3,  4,  5,  6,  7,  8,    9,
                                    10, 11, 12, 13, 14, 15, 16, 0x78, 0x56};
  const json type02 = {{"NetID", 0x010203},
                       {"DevEui", "08-07-06-05-04-03-02-01"},
                       {"RJcount0", 0x1234},
                       {"MIC", static_cast<int32_t>(0x89abcdef)}};
  const std::vector<Rejoin> rejoins = {
      {rejoinframe(0, rj02), type02},
      {rejoinframe(2, rj02), type02},
      {rejoinframe(1, rj1),
       {{"JoinEui", "08-07-06-05-04-03-02-01"},
        {"DevEui", "10-0F-0E-0D-0C-0B-0A-09"},
        {"RJcount1", 0x5678},
        {"MIC", static_cast<int32_t>(0x89abcdef)}}},
      {rejoinframe(0, {3, 2, 1, 1, 2, 3, 4, 5, 6, 7, 8, 0x34}), nullptr},
      {rejoinframe(3, rj02), nullptr},
  };
  for (const Rejoin &r : rejoins) {
    frame(r.frame);
  }
  frame({0xe0, 1, 2, 3});       // proprietary
  frame({0x40, 1, 2});          // too short for a data frame's header
  frame({0x60, 1, 2, 3, 4, 5}); // a downlink's type: not forwarded
  frame(dataframe(0x11, 1, {}, 1, {1}));

  const json up = lns.message("updf");
  EXPECT_EQ(up["MHdr"], 0x40);
  EXPECT_EQ(up["DevAddr"], static_cast<int32_t>(0x81234567));
  EXPECT_EQ(up["FCtrl"], 2);
  EXPECT_EQ(up["FCnt"], 0x0102);
  EXPECT_EQ(up["FOpts"], "0203");
  EXPECT_EQ(up["FPort"], 5);
  EXPECT_EQ(up["FRMPayload"], "AABB");
  EXPECT_EQ(up["MIC"], static_cast<int32_t>(0x89abcdef));
  EXPECT_EQ(up["DR"], 5) << "SF7BW125 is DR5 of the stand-in's EU868 plan";
  EXPECT_EQ(up["Freq"], 868100000);
  const json &info = up["upinfo"];
  EXPECT_EQ(info["rctx"], 0);
  EXPECT_EQ(info["gpstime"], 0);
  EXPECT_EQ(info["rssi"], -57);
  EXPECT_DOUBLE_EQ(info["snr"].get<double>(), 9.75);
  EXPECT_NEAR(info["rxtime"].get<double>(), static_cast<double>(time(nullptr)), 10);
  const auto xtime = info["xtime"].get<int64_t>();
  EXPECT_EQ(xtime >> 56, 0) << "radio unit 0";
  EXPECT_NE((xtime >> 48) & 0xff, 0) << "a session id that is never 0";

  const json noport = lns.message("updf", 2);
  EXPECT_EQ(noport["FPort"], -1);
  EXPECT_EQ(noport["FRMPayload"], "");
  EXPECT_EQ(noport["FOpts"], "");
  const json j = lns.message("jreq");
  EXPECT_EQ(j["MHdr"], 0x00);
  EXPECT_EQ(j["JoinEui"], "08-07-06-05-04-03-02-01");
  EXPECT_EQ(j["DevEui"], "10-0F-0E-0D-0C-0B-0A-09");
  EXPECT_EQ(j["DevNonce"], 0x1234);
  EXPECT_EQ(j["MIC"], static_cast<int32_t>(0x89abcdef));
  std::vector<std::string> whole;
  size_t rejoined = 0;
  for (const Rejoin &r : rejoins) {
    std::string hex;
    for (const uint8_t byte : r.frame) {
      hex += "0123456789ABCDEF"[byte >> 4];
      hex += "0123456789ABCDEF"[byte & 15];
    }
    if (r.fields.is_null()) {
      whole.push_back(hex);
      continue;
    }
    const json m = lns.message("rejoin", ++rejoined);
    SCOPED_TRACE(hex);
    ASSERT_TRUE(m.is_object());
    EXPECT_EQ(m["MHdr"], 0xc0);
    EXPECT_EQ(m["RejoinType"], r.frame[1]);
    for (const auto &[name, value] : r.fields.items()) {
      EXPECT_EQ(m[name], value) << name << " in " << m.dump();
    }
    EXPECT_EQ(m["DR"], 5);
    EXPECT_EQ(m["Freq"], 868100000);
  }
  whole.insert(whole.end(), {"E0010203", "400102"});
  for (size_t k = 0; k < whole.size(); k++) {
    EXPECT_EQ(lns.message("propdf", k + 1)["FRMPayload"], whole[k]);
  }
  const json last = lns.message("updf", 3);
  ASSERT_TRUE(last.is_object());
  // One clock and one session for every xtime, in the order the frames were heard.
  int64_t previous = 0;
  size_t uplinks = 0;
  for (const json &m : lns.messages()) {
    if (m.contains("upinfo")) {
      const auto x = m["upinfo"]["xtime"].get<int64_t>();
      EXPECT_EQ(x >> 48, xtime >> 48);
      EXPECT_GT(x, previous);
      previous = x;
      uplinks++;
    }
  }
  EXPECT_EQ(uplinks, 11U);
  // The gateway's lines reach the test through pipes, on their own way from the LNS's messages.
  eventually([&] {
    return occurrences(gw->err(), "no LoRaWAN uplink") >= 1 &&
           occurrences(gw->out(), "lns update: ") >= 11;
  });
  EXPECT_EQ(occurrences(gw->err(), "no LoRaWAN uplink"), 1U) << gw->err();
  EXPECT_EQ(occurrences(gw->out(), "lns update: "), 11U);
  EXPECT_TRUE(gw->running());
}

// Every message the LNS may send: downlinks in each class and window, the ones the gateway cannot
// send, time, and what it never does.
TEST_P(Station, TransmitsDownlinksAndAnswersEveryMessage) {
  DownlinkListener radio;
  ASSERT_TRUE(radio.bound()) << "port 1682 is taken";
  Lns lns;
  ASSERT_TRUE(lns.listening()) << lns.err();
  const StationSite site;
  const auto gw = gateway(site.dir);
  ASSERT_TRUE(configured(*gw)) << gw->out() << gw->err();

  frame(dataframe(0x01020304, 1, {}, 1, {1, 2, 3}));
  const json up = lns.message("updf");
  ASSERT_TRUE(up.is_object()) << gw->err();
  const auto xtime = up["upinfo"]["xtime"].get<int64_t>();
  EXPECT_EQ(up["RefTime"], 0.0) << "no message of the server has carried MuxTime yet";
  const json dn = {{"msgtype", "dnmsg"},
                   {"DevEui", "01-02-03-04-05-06-07-08"},
                   {"dC", 0},
                   {"diid", 41},
                   {"pdu", "60040302010000000A"},
                   {"RxDelay", 1},
                   {"RX1DR", 5},
                   {"RX1Freq", 868100000},
                   {"RX2DR", 3},
                   {"RX2Freq", 869525000},
                   {"priority", 0},
                   {"xtime", xtime},
                   {"rctx", 0},
                   {"MuxTime", 1.5}};
  // A class A answer to an uplink sent for it: in RX1, or in RX2 when sent once RX1 has passed;
  // its start within 3 ms of the window, and its dntxed. A start never comes early. A machine
  // too busy to run the gateway on time may make it late, or have the gateway refuse it as late,
  // which it says: that is tried again with a new uplink, twice at most. That line is said once
  // in 5 s, those that follow only counted: an attempt waits until the next one would be said.
  size_t heard = 1; // updf messages so far
  size_t txed = 0;  // dntxed messages so far
  uint16_t fcnt = 1;
  std::chrono::steady_clock::time_point saidlate{};
  const auto refusedlate = [&](size_t before) {
    if (occurrences(gw->err(), " us after its moment") == before) {
      return false;
    }
    saidlate = std::chrono::steady_clock::now();
    return true;
  };
  const auto quiet = [&] {
    std::this_thread::sleep_until(saidlate + std::chrono::milliseconds(5100));
    return occurrences(gw->err(), " us after its moment");
  };
  const auto answer = [&](json m, bool rx2) {
    json sent;
    for (int attempt = 0; attempt < 3; attempt++) {
      const size_t busy = quiet();
      frame(dataframe(0x01020304, ++fcnt, {}, 1, {1}));
      const auto x = lns.message("updf", ++heard)["upinfo"]["xtime"].get<int64_t>();
      if (rx2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
      }
      m["xtime"] = x;
      lns.send(m);
      sent = radio.next(3000);
      if (sent.is_discarded()) {
        if (refusedlate(busy)) {
          continue;
        }
        ADD_FAILURE() << "nothing sent: " << gw->err();
        return sent;
      }
      const json t = lns.message("dntxed", ++txed);
      EXPECT_EQ(t["diid"], m["diid"]);
      const auto start = static_cast<uint32_t>(sent["start"].get<uint64_t>());
      const auto window = static_cast<uint32_t>(x + (rx2 ? 2000000 : 1000000));
      const auto error = static_cast<int32_t>(start - window);
      EXPECT_GT(error, -3000) << "started " << -error << " us before its window";
      if (error < 3000) {
        return sent;
      }
    }
    ADD_FAILURE() << "started late or refused as late three times: " << gw->err();
    return sent;
  };
  json sent = answer(dn, false);
  ASSERT_FALSE(sent.is_discarded());
  // RefTime: the server's clock now, from the latest MuxTime and the time since it came.
  const double sentat = static_cast<double>(time(nullptr));
  frame(dataframe(0x01020304, ++fcnt, {}, 1, {1}));
  const json next = lns.message("updf", ++heard);
  ASSERT_TRUE(next.is_object()) << gw->err();
  const double reftime = next["RefTime"].get<double>();
  EXPECT_GT(reftime, 1.5) << next.dump();
  EXPECT_LT(reftime, 1.5 + (static_cast<double>(time(nullptr)) - sentat) + 12) << next.dump();
  EXPECT_EQ(sent["sf"], 7);
  EXPECT_NEAR(sent["freq"].get<double>(), 868100000, 61);
  EXPECT_EQ(sent["ipol"], true);
  EXPECT_EQ(sent["power"], 14) << "LORARELAY_TX_POWER_MAX, as the message gives none";
  const json txed1 = lns.message("dntxed", txed);
  EXPECT_EQ(txed1["seqno"], 41);
  EXPECT_EQ(txed1["DevEui"], "01-02-03-04-05-06-07-08");
  EXPECT_EQ(txed1["rctx"], 0);
  EXPECT_EQ(txed1["gpstime"], 0);
  EXPECT_EQ(txed1["xtime"].get<int64_t>() >> 48, xtime >> 48);
  EXPECT_TRUE(txed1["txtime"].is_number());

  // RX1 has passed: RX2, a second later, with its own data rate and frequency.
  json late = dn;
  late["diid"] = 42;
  sent = answer(late, true);
  ASSERT_FALSE(sent.is_discarded());
  EXPECT_EQ(sent["sf"], 9);
  EXPECT_NEAR(sent["freq"].get<double>(), 869525000, 61);

  // Class C: at once on RX2's parameters; sent again where the gateway says it was too busy to
  // start it on time, twice at most.
  for (int attempt = 0; attempt < 3; attempt++) {
    const size_t busy = quiet();
    lns.send({{"msgtype", "dnmsg"},
              {"DevEui", "01-02-03-04-05-06-07-08"},
              {"dC", 2},
              {"diid", 43},
              {"pdu", "6004030201"},
              {"RX2DR", 0},
              {"RX2Freq", 869525000},
              {"priority", 0},
              {"rctx", 0}});
    sent = radio.next(3000);
    if (!sent.is_discarded() || !refusedlate(busy)) {
      break;
    }
  }
  ASSERT_FALSE(sent.is_discarded()) << gw->err();
  EXPECT_EQ(sent["sf"], 12);
  EXPECT_EQ(lns.message("dntxed", ++txed)["diid"], 43);

  // What the gateway cannot or will not send, each one line and no transmission.
  struct Refused {
    json change;
    const char *says;
  };
  const std::vector<Refused> refused = {
      {{{"dC", 1}}, "class B needs GPS time"},
      {{{"RX1Freq", 100000000}, {"RX2Freq", 100000000}},
       "100.000000 MHz is outside the LNS's plan's freq_range, 863.000000 to 870.000000 MHz "
       "(TX_FREQ)"},
      // Up to 10 s before the uplink, but never before the clock's origin, which would make it
      // another session's xtime.
      {{{"xtime", xtime - std::min<int64_t>(10000000, xtime & ((int64_t{1} << 48) - 1))}},
       "too close to prepare for (TOO_LATE)"},
      {{{"xtime", (xtime ^ (int64_t{0x80} << 48))}}, "another session"},
      {{{"pdu", "6"}}, "malformed message of the LNS: its pdu is not hex"},
  };
  for (const Refused &r : refused) {
    json m = dn;
    m["diid"] = 50;
    m.update(r.change);
    lns.send(m);
    EXPECT_TRUE(eventually([&] { return gw->err().find(r.says) != std::string::npos; }))
        << r.says << "\n"
        << gw->err();
  }
  EXPECT_TRUE(radio.next(1500).is_discarded());

  // Time: getxtime answered with an xtime of this session; the server's own timesync taken and
  // said. The gateway asks for none: it has no PPS, which a request would claim.
  lns.send({{"msgtype", "getxtime"}});
  const json got = lns.message("getxtime");
  ASSERT_TRUE(got["xtime"].is_number_integer()) << gw->err();
  EXPECT_EQ(got["xtime"].get<int64_t>() >> 48, xtime >> 48);
  lns.send({{"msgtype", "timesync"}, {"xtime", xtime}, {"gpstime", 1300000000000000}});
  EXPECT_TRUE(eventually([&] {
    return gw->out().find("LNS timesync: GPS time 1300000000000000 us at xtime " +
                          std::to_string(xtime)) != std::string::npos;
  })) << gw->out();
  EXPECT_TRUE(lns.messages("timesync").empty()) << lns.messages("timesync")[0].dump();

  // Never run, never answered; malformed and unknown messages: a line each, nothing else.
  const size_t before = lns.messages().size();
  lns.send(
      {{"msgtype", "runcmd"}, {"command", "touch " + site.dir.path() + "/ran"}, {"arguments", {}}});
  lns.send({{"msgtype", "rmtsh"}, {"user", "root"}});
  lns.command({{"raw", "{\"msgtype\":\"dnmsg\","}});
  lns.send({{"msgtype", "nosuchthing"}});
  lns.command({{"raw", "[1,2]"}});
  for (const char *says :
       {"refused the LNS's runcmd", "refused the LNS's rmtsh", "malformed message of the LNS",
        "unknown msgtype \"nosuchthing\"", "not a JSON object"}) {
    EXPECT_TRUE(eventually([&] { return gw->err().find(says) != std::string::npos; })) << says;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(lns.messages().size(), before);
  EXPECT_NE(access((site.dir.path() + "/ran").c_str(), F_OK), 0);
  EXPECT_TRUE(gw->running());
  EXPECT_EQ(lns.count("connect"), 2U) << "one router-info and one muxs connection, kept";
}

// With LORARELAY_DOWNLINK off a dnmsg is refused and nothing goes on the air.
TEST_P(StationOneChip, TransmitsNothingWithDownlinkOff) {
  DownlinkListener radio;
  ASSERT_TRUE(radio.bound()) << "port 1682 is taken";
  Lns lns;
  ASSERT_TRUE(lns.listening()) << lns.err();
  const StationSite site;
  const auto gw = gateway(site.dir, {"LORARELAY_DOWNLINK=off"});
  ASSERT_TRUE(configured(*gw)) << gw->out() << gw->err();
  frame(dataframe(0x01020304, 1, {}, 1, {1}));
  const auto xtime = lns.message("updf")["upinfo"]["xtime"].get<int64_t>();
  lns.send({{"msgtype", "dnmsg"},
            {"DevEui", "01-02-03-04-05-06-07-08"},
            {"dC", 0},
            {"diid", 7},
            {"pdu", "6004030201"},
            {"RxDelay", 1},
            {"RX1DR", 5},
            {"RX1Freq", 868100000},
            {"xtime", xtime},
            {"rctx", 0}});
  EXPECT_TRUE(
      eventually([&] { return gw->err().find("LORARELAY_DOWNLINK is off") != std::string::npos; }));
  EXPECT_TRUE(radio.next(2000).is_discarded());
  EXPECT_TRUE(lns.messages("dntxed").empty());
}

// The plan the LNS sends is checked against the gateway's own channel; the gateway keeps its own.
TEST_P(StationOneChip, SaysWhenThePlanLacksItsChannelOrIsEmpty) {
  struct Case {
    const char *config;
    const char *says;
  };
  for (const Case &c : {Case{R"({"sx1301_conf":[{"radio_0":{"enable":true,"freq":867500000},)"
                             R"("chan_multiSF_0":{"enable":true,"radio":0,"if":0}}]})",
                             "has no channel at 868.100000 MHz"},
                        Case{R"({"DRs":[[12,125,0]]})", "has no uplink data rate SF7BW125"},
                        Case{R"({"DRs":[],"sx1301_conf":[]})", "has no data rates"},
                        Case{R"({"sx1301_conf":[],"upchannels":[]})", "has no channels"},
                        // A plan for another band: said as such, from its freq_range or, where
                        // it has none, its region.
                        Case{R"({"region":"US902","freq_range":[902000000,928000000],)"
                             R"("sx1301_conf":[],"upchannels":[]})",
                             "the LNS's plan is for region US902, 902.000000 to 928.000000 MHz, "
                             "but this gateway listens at 868.100000 MHz, outside it"},
                        Case{R"({"region":"US902","freq_range":null,"sx1301_conf":[],)"
                             R"("upchannels":[]})",
                             "the LNS's plan is for region US902, 902.000000 to 928.000000 MHz, "
                             "but this gateway listens at 868.100000 MHz, outside it"}}) {
    SCOPED_TRACE(c.config);
    Lns lns({"--config", c.config});
    ASSERT_TRUE(lns.listening()) << lns.err();
    const StationSite site;
    const auto gw = gateway(site.dir);
    ASSERT_TRUE(configured(*gw)) << gw->out() << gw->err();
    EXPECT_TRUE(eventually([&] { return gw->err().find(c.says) != std::string::npos; }))
        << gw->err();
    EXPECT_EQ(occurrences(gw->err(), "lorarelay: the LNS's"), 1U) << gw->err();
    EXPECT_NE(gw->out().find("Listening at SF7 on 868.100000 Mhz."), std::string::npos);
  }
}

// The plan's limits: nothing sent outside its freq_range, nothing above its max_eirp.
TEST_P(Station, KeepsToThePlansLimits) {
  DownlinkListener radio;
  ASSERT_TRUE(radio.bound()) << "port 1682 is taken";
  Lns lns({"--config", R"({"freq_range":[863000000,868600000],"max_eirp":2})"});
  ASSERT_TRUE(lns.listening()) << lns.err();
  const StationSite site;
  const auto gw = gateway(site.dir);
  ASSERT_TRUE(configured(*gw)) << gw->out() << gw->err();
  const auto classc = [](int diid, uint32_t hz) {
    return json{{"msgtype", "dnmsg"},
                {"DevEui", "01-02-03-04-05-06-07-08"},
                {"dC", 2},
                {"diid", diid},
                {"pdu", "6004030201"},
                {"RX2DR", 0},
                {"RX2Freq", hz},
                {"priority", 0},
                {"rctx", 0}};
  };
  lns.send(classc(1, 869525000));
  EXPECT_TRUE(eventually([&] {
    return gw->err().find("refused the LNS's dnmsg 1 to 01-02-03-04-05-06-07-08: 869.525000 MHz "
                          "is outside the LNS's plan's freq_range, 863.000000 to 868.600000 MHz "
                          "(TX_FREQ)") != std::string::npos;
  })) << gw->err();
  EXPECT_TRUE(radio.next(1000).is_discarded());
  // Sent again where the gateway says it was too busy to start it on time, twice at most.
  json sent(json::value_t::discarded);
  for (int attempt = 0; attempt < 3 && sent.is_discarded(); attempt++) {
    lns.send(classc(2 + attempt, 868100000));
    sent = radio.next(3000);
    if (sent.is_discarded() && gw->err().find(" us after its moment") == std::string::npos) {
      break;
    }
  }
  ASSERT_FALSE(sent.is_discarded()) << gw->err();
  EXPECT_EQ(sent["power"], 2) << "max_eirp, below LORARELAY_TX_POWER_MAX's 14: " << sent.dump();
}

// The gateway's clock as its TLS lines write it, "2027-01-01 12:00:00 UTC", read back; -1 where
// the text is not such a time.
time_t utctext(const std::string &text) {
  tm parts{};
  const char *end = strptime(text.c_str(), "%Y-%m-%d %H:%M:%S UTC", &parts);
  return end == text.c_str() + text.size() ? timegm(&parts) : -1;
}

// wss with the test's CA in tc.trust or, without tc.trust, in the system's CA store (OpenSSL's,
// moved with SSL_CERT_FILE or SSL_CERT_DIR), with a client certificate (mutual TLS), with a bearer
// token in tc.key; a wrong CA, a certificate for another host or address, one expired or not yet
// valid, a client certificate refused or missing and a refused token are one line each, naming
// the fix, and tried again. Where the line holds the gateway's clock, that is the time it was
// said, followed by the rest of the line.
TEST_P(StationOneChip, ConnectsOverTlsWithCertificatesAndTokens) {
  const std::string d = Certificates::get().dir + "/";
  struct Case {
    const char *what;
    std::vector<std::string> server;
    std::string trust; // empty: no tc.trust
    std::vector<std::string> env;
    bool client;
    std::string key;
    const char *says;       // empty: it connects
    const char *clock = ""; // after says, the gateway's clock, then this
    const char *uri = "wss://127.0.0.1:6090";
    std::string crt = "client"; // the client certificate and key, where client is true
  };
  const char *const refusedcert =
      "cannot connect to router-info at wss://127.0.0.1:6090: TLS: the server's certificate is "
      "refused ";
  const std::vector<Case> cases = {
      {"wss", {}, "ca.crt", {}, false, "", ""},
      {"the system's CA store, as SSL_CERT_FILE names it",
       {},
       "",
       {"SSL_CERT_FILE=" + d + "ca.crt", "SSL_CERT_DIR=/nonexistent"},
       false,
       "",
       ""},
      {"the system's CA store, as SSL_CERT_DIR names it",
       {},
       "",
       {"SSL_CERT_FILE=/nonexistent", "SSL_CERT_DIR=" + d + "hashed"},
       false,
       "",
       ""},
      {"the system's CA store without the CA",
       {},
       "",
       {"SSL_CERT_FILE=" + d + "other.crt", "SSL_CERT_DIR=/nonexistent"},
       false,
       "",
       "cannot connect to router-info at wss://127.0.0.1:6090: TLS: the server's certificate is "
       "refused (unable to get local issuer certificate): the system's CA store lacks its CA; put "
       "that CA in tc.trust"},
      {"mutual TLS", {"--client-ca", d + "ca.crt"}, "ca.crt", {}, true, "", ""},
      {"token",
       {"--token", "NNSXS.TEST"},
       "ca.crt",
       {},
       false,
       "Authorization: Bearer NNSXS.TEST\r\n",
       ""},
      {"token with LF",
       {"--token", "NNSXS.TEST"},
       "ca.crt",
       {},
       false,
       "X-Other: 1\nAuthorization: Bearer NNSXS.TEST\n",
       ""},
      {"wrong CA",
       {},
       "other.crt",
       {},
       false,
       "",
       "cannot connect to router-info at wss://127.0.0.1:6090: TLS: the server's certificate is "
       "refused (unable to get local issuer certificate): check that tc.trust holds the CA"},
      {"a certificate for another host",
       {"--cert", d + "elsewhere.crt", "--key", d + "elsewhere.key"},
       "ca.crt",
       {},
       false,
       "",
       "cannot connect to router-info at wss://127.0.0.1:6090: TLS: the server's certificate is "
       "refused (IP address mismatch): it is for DNS:elsewhere.test, not for 127.0.0.1 that "
       "tc.uri names; check the host in tc.uri"},
      {"a certificate for another name",
       {"--cert", d + "elsewhere.crt", "--key", d + "elsewhere.key"},
       "ca.crt",
       {},
       false,
       "",
       "cannot connect to router-info at wss://localhost:6090: TLS: the server's certificate is "
       "refused (hostname mismatch): it is for DNS:elsewhere.test, not for localhost that tc.uri "
       "names; check the host in tc.uri",
       "",
       "wss://localhost:6090"},
      {"an expired certificate",
       {"--cert", d + "expired.crt", "--key", d + "server.key"},
       "ca.crt",
       {},
       false,
       "",
       "(certificate has expired): it is valid from 2020-01-01 00:00:00 UTC to 2020-01-02 "
       "00:00:00 UTC, and the gateway's clock says ",
       "; check the gateway's clock (NTP), or have the server's certificate renewed"},
      {"a certificate not yet valid",
       {"--cert", d + "future.crt", "--key", d + "server.key"},
       "ca.crt",
       {},
       false,
       "",
       "(certificate is not yet valid): it is valid from 2040-01-01 00:00:00 UTC to 2040-01-02 "
       "00:00:00 UTC, and the gateway's clock says ",
       "; set the gateway's clock (NTP), or wait until it is set"},
      {"a client certificate of another CA",
       {"--client-ca", d + "ca.crt"},
       "ca.crt",
       {},
       true,
       "",
       "cannot connect to router-info at wss://127.0.0.1:6090: TLS: the LNS refused the gateway's "
       "client certificate (unknown CA): tc.crt is CN=00-00-00-FF-FF-00-00-00, issued by "
       "CN=lorarelay-other-ca; check that tc.crt and tc.key are the ones the LNS registered for "
       "the gateway",
       "",
       "wss://127.0.0.1:6090",
       "otherclient"},
      {"no client certificate",
       {"--client-ca", d + "ca.crt"},
       "ca.crt",
       {},
       false,
       "",
       "cannot connect to router-info at wss://127.0.0.1:6090: TLS: the LNS wants a client "
       "certificate (certificate required): put the certificate the LNS registered for the "
       "gateway in tc.crt and its key in tc.key"},
      {"refused token",
       {"--token", "NNSXS.TEST"},
       "ca.crt",
       {},
       false,
       "Authorization: Bearer NNSXS.WRONG\n",
       "refused the gateway with HTTP 401"},
  };
  // localhost is looked up as the gateway looks names up, in /etc/hosts; a system without it
  // there (a minimal container) cannot have the case of a name.
  addrinfo *found = nullptr;
  const addrinfo ipv4{0, AF_INET, SOCK_STREAM, 0, 0, nullptr, nullptr, nullptr};
  const bool localhost = getaddrinfo("localhost", nullptr, &ipv4, &found) == 0;
  if (found != nullptr) {
    freeaddrinfo(found);
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (strstr(c.uri, "localhost") != nullptr && !localhost) {
      std::cerr << "not run: " << c.what << ", as localhost is not in /etc/hosts\n";
      continue;
    }
    const StationSite site(Transport::wss);
    ASSERT_TRUE(site.ok) << "openssl could not make the test's certificates";
    std::vector<std::string> server = site.options;
    server.insert(server.end(), c.server.begin(), c.server.end());
    Lns lns(server);
    ASSERT_TRUE(lns.listening()) << lns.err();
    site.dir.write("tc.uri", c.uri);
    if (c.trust.empty()) {
      unlink((site.dir.path() + "/tc.trust").c_str());
    } else {
      site.dir.copy("tc.trust", d + c.trust);
    }
    if (c.client) {
      site.dir.copy("tc.crt", d + c.crt + ".crt");
      site.dir.copy("tc.key", d + c.crt + ".key");
    } else if (!c.key.empty()) {
      site.dir.write("tc.key", c.key);
    }
    const auto gw = gateway(site.dir, c.env);
    if (c.says[0] == 0) {
      ASSERT_TRUE(configured(*gw)) << gw->out() << gw->err() << lns.err();
      frame(dataframe(0x01020304, 1, {}, 1, {1}));
      EXPECT_TRUE(lns.message("updf").is_object()) << gw->err();
      // Host carries the port; the certificate (which names the address) is checked against the
      // bare address.
      EXPECT_EQ(lns.events()[1]["host"], "127.0.0.1:6090");
      if (!c.key.empty()) {
        EXPECT_EQ(lns.events()[1]["authorization"], "Bearer NNSXS.TEST");
      }
      continue;
    }
    // Said once for each attempt, and attempted again after a second or so.
    const std::string says = c.clock[0] == 0 ? c.says : refusedcert + std::string(c.says);
    EXPECT_TRUE(eventually([&] { return occurrences(gw->err(), says) >= 2; }, 6000)) << gw->err();
    const std::string err = gw->err();
    const std::string first = err.substr(0, err.find('\n'));
    if (c.clock[0] != 0 && err.find(says) != std::string::npos) {
      const size_t at = err.find(says) + says.size();
      const std::string rest = err.substr(at, err.find('\n', at) - at);
      const time_t now = time(nullptr);
      const time_t said = utctext(rest.substr(0, rest.find(';')));
      EXPECT_TRUE(said > now - 30 && said <= now) << "the clock in " << rest;
      EXPECT_EQ(rest.find(c.clock), rest.find(';')) << rest;
    }
    EXPECT_NE(first.find("connecting again through router-info in"), std::string::npos) << first;
    EXPECT_EQ(gw->out().find("LNS router_config"), std::string::npos);
    EXPECT_TRUE(gw->running()) << "status " << gw->wait(0);
  }
  // A server whose TLS names the CAs it takes in its request for the gateway's certificate, as
  // Go's does (The Things Stack's): the line names them. Python's TLS names none, so OpenSSL's
  // own test server is this server.
  Process server("/usr/bin/openssl",
                 {"s_server", "-accept", "127.0.0.1:6090", "-cert", d + "server.crt", "-key",
                  d + "server.key", "-CAfile", d + "ca.crt", "-Verify", "1", "-verify_return_error",
                  "-www"});
  ASSERT_TRUE(eventually([&] { return server.out().find("ACCEPT") != std::string::npos; }))
      << server.err();
  const StationSite site(Transport::wss);
  site.dir.copy("tc.crt", d + "otherclient.crt");
  site.dir.copy("tc.key", d + "otherclient.key");
  const auto gw = gateway(site.dir);
  EXPECT_TRUE(eventually([&] {
    return gw->err().find(
               "cannot connect to router-info at wss://127.0.0.1:6090: TLS: the LNS refused the "
               "gateway's client certificate (unknown CA): tc.crt is CN=00-00-00-FF-FF-00-00-00, "
               "issued by CN=lorarelay-other-ca, and the LNS wants one issued by "
               "CN=lorarelay-test-ca; put that certificate in tc.crt and its key in tc.key; "
               "connecting again") != std::string::npos;
  })) << gw->err()
      << server.out() << server.err();
}

// The Host and Origin headers as the servers read them, on router-info and on the muxs
// connection: the port where it is not the scheme's default, an IPv6 address bracketed, Origin's
// host the same. The servers build the muxs URI from Host, so a Host without its port would send
// the gateway to the scheme's default port, where no one listens.
TEST_P(StationOneChip, SendsHostAndOriginAsServersReadThem) {
  struct Case {
    const char *uri;
    std::vector<std::string> server;
    const char *host;
    const char *muxs; // the muxs path
  };
  const std::vector<Case> cases = {
      {"ws://127.0.0.1:6090", {}, "127.0.0.1:6090", "/traffic/eui-000000ffff000000"},
      {"ws://127.0.0.1:6090/",
       {"--path", "gateway"},
       "127.0.0.1:6090",
       "/gateway/000000ffff000000"},
      {"ws://127.0.0.1", {"--port", "80"}, "127.0.0.1", "/traffic/eui-000000ffff000000"},
      {"ws://[::1]:6090", {"--listen", "::1"}, "[::1]:6090", "/traffic/eui-000000ffff000000"},
      {"ws://[::1]",
       {"--listen", "::1", "--port", "80", "--path", "gateway"},
       "[::1]",
       "/gateway/000000ffff000000"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.uri);
    Lns lns(c.server);
    ASSERT_TRUE(lns.listening()) << lns.err();
    StationDir dir;
    dir.write("tc.uri", c.uri);
    const auto gw = gateway(dir);
    ASSERT_TRUE(configured(*gw)) << gw->out() << gw->err() << lns.err();
    size_t connects = 0;
    for (const json &e : lns.events()) {
      if (e["event"] != "connect") {
        continue;
      }
      connects++;
      EXPECT_EQ(e["host"], c.host) << e.dump();
      EXPECT_EQ(e["origin"], std::string("http://") + c.host) << e.dump();
      EXPECT_EQ(e["path"], connects == 1 ? std::string("/router-info") : c.muxs) << e.dump();
    }
    EXPECT_EQ(connects, 2U) << gw->err();
    EXPECT_EQ(lns.count("refused"), 0U);
  }
}

// The README's set-up for The Things Stack, run as it is written there, with the stand-in's
// address for the cluster's, the test's folders for /etc's and root's group for lorarelay's: wss
// without tc.trust (the stand-in's CA as the system's, through SSL_CERT_FILE), the token in
// tc.key, downlink on; a join request heard is answered on the air.
TEST_P(StationOneChip, RunsTheReadmesRecipe) {
  std::ifstream readme(SOURCE_DIR "/README.md");
  std::stringstream text;
  text << readme.rdbuf();
  const std::string all = text.str();
  const size_t at = all.find("```sh", all.find("The Things Stack: register the gateway"));
  ASSERT_NE(at, std::string::npos) << "the README has no recipe for The Things Stack";
  std::string recipe = all.substr(at + 6, all.find("```", at + 6) - at - 6);
  const StationSite site(Transport::wss, "NNSXS.YOUR.KEY");
  ASSERT_TRUE(site.ok) << "openssl could not make the test's certificates";
  unlink((site.dir.path() + "/tc.key").c_str());
  unlink((site.dir.path() + "/tc.trust").c_str());
  unlink((site.dir.path() + "/tc.uri").c_str());
  const auto replace = [&recipe](const std::string &from, const std::string &to) {
    for (size_t k = recipe.find(from); k != std::string::npos;
         k = recipe.find(from, k + to.size())) {
      recipe.replace(k, from.size(), to);
    }
  };
  replace("sudo systemctl restart lorarelay\n", "");
  replace("sudo ", "");
  replace("wss://eu1.cloud.thethings.network:8887", "wss://127.0.0.1:6090");
  replace("/etc/default/lorarelay", site.dir.path() + "/default");
  replace("/etc/lorarelay", site.dir.path());
  replace("root:lorarelay", "root:root");
  ASSERT_EQ(std::system(("set -e\n" + recipe).c_str()), 0) << recipe;
  std::ifstream defaults(site.dir.path() + "/default");
  std::vector<std::string> settings = {"SSL_CERT_FILE=" + Certificates::get().dir + "/ca.crt",
                                       "SSL_CERT_DIR=/nonexistent", "LORARELAY_DOWNLINK=off"};
  for (std::string line; std::getline(defaults, line);) {
    settings.push_back(line);
  }
  DownlinkListener radio;
  ASSERT_TRUE(radio.bound()) << "port 1682 is taken";
  Lns lns(site.options);
  ASSERT_TRUE(lns.listening()) << lns.err();
  const auto gw = stationgateway(program(), site.dir, env(settings));
  ASSERT_TRUE(configured(*gw)) << gw->out() << gw->err() << recipe;
  EXPECT_EQ(lns.events()[1]["authorization"], "Bearer NNSXS.YOUR.KEY");
  const std::vector<uint8_t> join = {0x00, 1,  2,  3,  4,  5,    6,    7,    8,    9,    10,  11,
                                     12,   13, 14, 15, 16, 0x34, 0x12, 0xef, 0xcd, 0xab, 0x89};
  json sent(json::value_t::discarded);
  // A machine too busy to run the gateway on time may make it refuse the start as late, which
  // it says: tried again, twice at most.
  for (size_t attempt = 1; attempt <= 3 && sent.is_discarded(); attempt++) {
    frame(join);
    const json request = lns.message("jreq", attempt);
    ASSERT_TRUE(request.is_object()) << gw->err();
    lns.send({{"msgtype", "dnmsg"},
              {"DevEui", "10-0F-0E-0D-0C-0B-0A-09"},
              {"dC", 0},
              {"diid", attempt},
              {"pdu", "20010203040506070809101112131415"},
              {"RxDelay", 5},
              {"RX1DR", 5},
              {"RX1Freq", 868100000},
              {"priority", 0},
              {"xtime", request["upinfo"]["xtime"]},
              {"rctx", 0}});
    sent = radio.next(7000);
    if (sent.is_discarded() && gw->err().find(" us after its moment") == std::string::npos) {
      break;
    }
  }
  EXPECT_FALSE(sent.is_discarded()) << "no join accept sent: " << gw->err();
}

// Router-info's server may drop the TCP connection without a close frame once it has answered;
// its error answer is said and tried again.
TEST_P(StationOneChip, TakesRouterInfoHoweverItEnds) {
  {
    Lns lns({"--info-abort"});
    ASSERT_TRUE(lns.listening()) << lns.err();
    const StationSite site;
    const auto gw = gateway(site.dir);
    ASSERT_TRUE(configured(*gw)) << gw->out() << gw->err();
    EXPECT_EQ(gw->err().find("connecting again"), std::string::npos) << gw->err();
  }
  Lns lns({"--info-error", "unknown router"});
  ASSERT_TRUE(lns.listening()) << lns.err();
  const StationSite site;
  const auto gw = gateway(site.dir);
  EXPECT_TRUE(eventually(
      [&] {
        return occurrences(gw->err(), "router-info at ws://127.0.0.1:6090 answered with unknown "
                                      "router; connecting again") >= 2;
      },
      6000))
      << gw->err();
}

// Frames heard while the LNS is away wait, up to the queue's 64, and go out after the reconnect
// (through router-info again) with their own xtime and rxtime; beyond that they are counted.
TEST_P(StationOneChip, KeepsFramesAcrossAReconnect) {
  const StationSite site;
  auto lns = std::make_unique<Lns>();
  ASSERT_TRUE(lns->listening()) << lns->err();
  const auto gw = gateway(site.dir);
  ASSERT_TRUE(configured(*gw)) << gw->out() << gw->err();
  // The connection dropped without a close frame, as when a network goes away, and the server gone.
  lns->command({{"abort", true}});
  ASSERT_TRUE(eventually([&] {
    return gw->err().find("ended without a close frame") != std::string::npos;
  })) << gw->err();
  lns->stop();
  const double away = static_cast<double>(time(nullptr));
  for (int i = 0; i < 70; i++) {
    frame(dataframe(0x01020304, static_cast<uint16_t>(i), {}, 1, {static_cast<uint8_t>(i)}));
  }
  ASSERT_TRUE(eventually([&] { return occurrences(gw->out(), "Packet RSSI") == 70; }, 15000))
      << gw->out();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  lns = std::make_unique<Lns>();
  ASSERT_TRUE(lns->listening()) << lns->err();
  const json last = lns->message("updf", 64, 10000);
  ASSERT_TRUE(last.is_object()) << gw->err();
  const auto ups = lns->messages("updf");
  EXPECT_EQ(ups.size(), 64U);
  for (size_t k = 0; k < ups.size(); k++) {
    EXPECT_EQ(ups[k]["FCnt"], k + 6) << "the oldest 6 gave way";
    EXPECT_LT(ups[k]["upinfo"]["rxtime"].get<double>(), away + 12);
  }
  EXPECT_EQ(lns->events()[1]["path"], "/router-info");
  EXPECT_TRUE(eventually([&] {
    return gw->err().find("6 frames heard while the LNS was unreachable were lost: the queue "
                          "keeps 64") != std::string::npos;
  })) << gw->err();
  // A frame after the reconnect goes straight out.
  frame(dataframe(0x01020304, 999, {}, 1, {1}));
  EXPECT_EQ(lns->message("updf", 65)["FCnt"], 999);
}

// The command line that runs a program of the build folder: in a cross build through the emulator,
// as the test itself runs.
std::vector<std::string> emulated(const std::string &program) {
  std::vector<std::string> words;
  std::istringstream emulator(EMULATOR);
  for (std::string word; emulator >> word;) {
    words.push_back(word);
  }
  words.push_back(std::string(BUILD_DIR) + "/" + program);
  return words;
}

// The test's name server on 127.0.0.1:53 (UDP): it takes queries and answers none until told to
// answer; from then on it answers each, the ones held included, that the name does not exist
// (NXDOMAIN: the query's header and question, the answer bit and code 3 set), so the gateway goes
// on to its hosts file.
class NameServer {
public:
  NameServer() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = bind(fd_, reinterpret_cast<sockaddr *>(&at), sizeof at) == 0;
  }
  ~NameServer() {
    stopping_ = true;
    if (answering_.joinable()) {
      answering_.join();
    }
    close(fd_);
  }
  NameServer(const NameServer &) = delete;
  NameServer &operator=(const NameServer &) = delete;
  bool bound() const { return bound_; }
  // Whether a query waits within ms.
  bool asked(int ms) const {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
  }
  size_t answered() const { return answers_; }
  void answer() {
    answering_ = std::thread([this] {
      while (!stopping_) {
        if (!asked(50)) {
          continue;
        }
        uint8_t q[512];
        sockaddr_in from{};
        socklen_t fromlength = sizeof from;
        const ssize_t n =
            recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr *>(&from), &fromlength);
        size_t end = 12;
        while (n > 12 && end < static_cast<size_t>(n) && q[end] != 0) {
          end += q[end] + 1U;
        }
        end += 5; // the root label, the type and the class
        if (n < 12 || end > static_cast<size_t>(n)) {
          continue;
        }
        q[2] |= 0x80;       // an answer
        q[3] = 0x80 | 0x03; // recursion available; no such name
        for (size_t k = 6; k < 12; k++) {
          q[k] = 0; // no answer, authority or additional records
        }
        sendto(fd_, q, end, 0, reinterpret_cast<sockaddr *>(&from), fromlength);
        answers_++;
      }
    });
  }

private:
  int fd_ = -1;
  bool bound_ = false;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> answers_{0};
  std::thread answering_;
};

// What the server sends is taken as fast as it comes: a 1 MB message is refused once its length
// is known and read to its end with the link kept; a class A dnmsg behind 64 kB of other messages
// still meets its window. The line that ends a link says who ended it.
TEST_P(StationOneChip, TakesMessagesAsFastAsTheyComeAndSaysWhoEndedTheLink) {
  DownlinkListener radio;
  ASSERT_TRUE(radio.bound()) << "port 1682 is taken";
  Lns lns;
  ASSERT_TRUE(lns.listening()) << lns.err();
  const StationSite site;
  const auto gw = gateway(site.dir);
  ASSERT_TRUE(configured(*gw)) << gw->out() << gw->err();

  lns.command({{"big", 1000000}});
  EXPECT_TRUE(eventually(
      [&] {
        return gw->err().find("refused a message of the LNS of 1000000 bytes or more: the "
                              "gateway takes at most 65536") != std::string::npos;
      },
      3000))
      << gw->err();
  // Read to its end: the next message is taken on the same link.
  lns.send({{"msgtype", "getxtime"}});
  EXPECT_TRUE(lns.message("getxtime", 1, 3000).is_object()) << gw->err();

  // 64 kB of the server's timesync messages (the first said, the others only taken), then the
  // dnmsg.
  const json filler = {
      {"msgtype", "timesync"}, {"xtime", 1}, {"gpstime", 1300000000000000}, {"MuxTime", 1.5}};
  const size_t count = 65536 / filler.dump().size() + 1;
  json dn = {{"msgtype", "dnmsg"},
             {"DevEui", "01-02-03-04-05-06-07-08"},
             {"dC", 0},
             {"diid", 70},
             {"pdu", "6004030201"},
             {"RxDelay", 1},
             {"RX1DR", 5},
             {"RX1Freq", 868100000},
             {"priority", 0},
             {"rctx", 0}};
  json sent(json::value_t::discarded);
  // A machine too busy to run the gateway on time may make it refuse the start as late, which
  // it says: tried again, twice at most.
  for (int attempt = 0; attempt < 3 && sent.is_discarded(); attempt++) {
    frame(dataframe(0x01020304, static_cast<uint16_t>(attempt + 1), {}, 1, {1}));
    const json up = lns.message("updf", static_cast<size_t>(attempt + 1));
    ASSERT_TRUE(up.is_object()) << gw->err();
    dn["xtime"] = up["upinfo"]["xtime"];
    lns.command({{"burst", {{"count", count}, {"send", filler}, {"then", dn}}}});
    sent = radio.next(3000);
    if (sent.is_discarded() && gw->err().find(" us after its moment") == std::string::npos) {
      break;
    }
  }
  EXPECT_FALSE(sent.is_discarded()) << gw->err();
  EXPECT_EQ(gw->err().find("TOO_LATE"), std::string::npos) << gw->err();

  // The server's close frame, then a link dropped without one.
  lns.command({{"close", true}});
  EXPECT_TRUE(eventually([&] {
    return gw->err().find("the LNS at ws://127.0.0.1:6090/traffic/eui-000000ffff000000 closed "
                          "the connection (code 1000); connecting again") != std::string::npos;
  })) << gw->err();
  ASSERT_TRUE(eventually([&] { return lns.count("connect") == 4; })) << gw->err();
  ASSERT_TRUE(lns.message("version", 2).is_object()) << gw->err();
  lns.command({{"abort", true}});
  EXPECT_TRUE(eventually([&] {
    return gw->err().find("the connection to the LNS at ws://127.0.0.1:6090/traffic/"
                          "eui-000000ffff000000 ended without a close frame: the server or the "
                          "network dropped it; connecting again") != std::string::npos;
  })) << gw->err();
}

// Lines a server can repeat at will are said as the UDP side's are: each kind once in 5 s, the
// rest counted in one line when the 5 s are over.
TEST_P(StationOneChip, SaysRepeatedLinesOnceAndCountsTheRest) {
  Lns lns;
  ASSERT_TRUE(lns.listening()) << lns.err();
  const StationSite site;
  const auto gw = gateway(site.dir);
  ASSERT_TRUE(configured(*gw)) << gw->out() << gw->err();
  const json classb = {{"msgtype", "dnmsg"},
                       {"DevEui", "01-02-03-04-05-06-07-08"},
                       {"dC", 1},
                       {"diid", 1},
                       {"pdu", "6004030201"},
                       {"rctx", 0}};
  lns.command({{"burst", {{"count", 300}, {"send", classb}}}});
  lns.command({{"burst", {{"count", 300}, {"send", {{"msgtype", "nosuchthing"}}}}}});
  EXPECT_TRUE(eventually(
      [&] {
        return gw->err().find("299 more dnmsgs refused (class B) in the last ") !=
                   std::string::npos &&
               gw->err().find("299 more messages of unknown msgtype ignored in the last ") !=
                   std::string::npos;
      },
      8000))
      << gw->err();
  EXPECT_EQ(occurrences(gw->err(), "class B needs GPS time"), 1U) << gw->err();
  EXPECT_EQ(occurrences(gw->err(), "unknown msgtype \"nosuchthing\""), 1U) << gw->err();
}

// Each step of a connection that never ends is given up after 10 s in one line naming it, and
// tried again; the gateway sleeps while it waits, rather than looking every millisecond.
TEST_P(StationOneChip, GivesUpEachStepThatNeverEnds) {
  if (std::string(program()) != "lorarelay-sim") {
    GTEST_SKIP() << "the time-outs are the gateway's own, the same on both boards: run on one, "
                    "as each wait is 10 s";
  }
  const auto listener = [](uint16_t port, int backlog) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof at), 0) << strerror(errno);
    listen(fd, backlog);
    return fd;
  };
  // A listener whose queue one connection fills: the next connect's SYN goes unanswered.
  const int full = listener(6092, 0);
  const int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(6092);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr *>(&at), sizeof at), 0) << strerror(errno);
  // A listener that never accepts: the kernel completes TCP's handshake, no one answers.
  const int silent = listener(6093, 64);
  const int unanswered = listener(6094, 64);
  Lns lns({"--no-config"});
  ASSERT_TRUE(lns.listening()) << lns.err();
  const std::string ca = Certificates::get().dir + "/ca.crt";
  struct Case {
    const char *uri;
    const char *says;
  };
  for (const Case &c :
       {Case{"ws://127.0.0.1:6092",
             "gave up on router-info at ws://127.0.0.1:6092: the TCP connect did not end within "
             "10 s; connecting again through router-info in"},
        Case{"wss://127.0.0.1:6093",
             "gave up on router-info at wss://127.0.0.1:6093: the TLS handshake did not end "
             "within 10 s; connecting again through router-info in"},
        Case{"ws://127.0.0.1:6094",
             "gave up on router-info at ws://127.0.0.1:6094: no answer to the WebSocket upgrade "
             "came within 10 s; connecting again through router-info in"},
        Case{"ws://127.0.0.1:6090",
             "gave up on muxs at ws://127.0.0.1:6090/traffic/eui-000000ffff000000: no "
             "router_config came after version within 10 s; connecting again through router-info "
             "in"}}) {
    SCOPED_TRACE(c.uri);
    StationDir dir;
    dir.write("tc.uri", c.uri);
    dir.copy("tc.trust", ca);
    const auto gw = gateway(dir);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const auto switches = [&gw] {
      std::ifstream status("/proc/" + std::to_string(gw->pid()) + "/status");
      long total = 0;
      for (std::string line; std::getline(status, line);) {
        if (line.find("ctxt_switches:") != std::string::npos) {
          total += std::stol(line.substr(line.find(':') + 1));
        }
      }
      return total;
    };
    const long before = switches();
    EXPECT_TRUE(eventually([&] { return gw->err().find(c.says) != std::string::npos; }, 13000))
        << gw->err();
    // About one wake-up a second while it waits (the loop's longest sleep); a millisecond's
    // polling would be thousands.
    EXPECT_LT(switches() - before, 200) << "the gateway woke up that often while it waited";
    EXPECT_EQ(occurrences(gw->err(), "\n"), 1U) << gw->err();
  }
  close(filler);
  close(full);
  close(silent);
  close(unanswered);
}

// A link that dies without a word (the server's network gone, nothing answering, no close): the
// gateway finds it within seconds (TCP_USER_TIMEOUT, keepalive), and each frame it had written
// that the server's TCP never acknowledged goes again on the next link; a join request that waited
// past its join-accept window is dropped instead, and counted. The stand-in runs in a network of
// the test's own, reached through a veth pair whose far end the test takes down and up again.
TEST_P(StationOneChip, LosesNoFrameWhereTheLinkDiesWithoutAWord) {
  if (std::string(program()) != "lorarelay-sim") {
    GTEST_SKIP() << "the link's watch is the gateway's own, the same on both boards: run on one";
  }
  if (!testenv::privatenetwork()) {
    GTEST_SKIP() << "needs a private network, where the test makes a veth pair";
  }
  if (!std::string(EMULATOR).empty()) {
    GTEST_SKIP() << "needs the socket's count of bytes acknowledged, which qemu-user's TCP_INFO "
                    "lacks (it gives 4 bytes)";
  }
  Process peer("/usr/bin/unshare", {"--net", "/bin/sleep", "600"});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::string pid = std::to_string(peer.pid());
  const std::string inpeer = "/usr/bin/nsenter -t " + pid + " -n ";
  if (testenv::shell("ip link add lrv0 type veth peer name lrv1 netns " + pid +
                     " && ip addr add 10.230.0.1/24 dev lrv0 && ip link set lrv0 up && " + inpeer +
                     "sh -c 'ip link set lo up && ip addr add 10.230.0.2/24 dev lrv1 && ip link "
                     "set lrv1 up'") != 0) {
    GTEST_SKIP() << "needs veth pairs and nsenter";
  }
  Lns lns({"--listen", "10.230.0.2"}, {"/usr/bin/nsenter", "-t", pid, "-n"});
  ASSERT_TRUE(lns.listening()) << lns.err();
  StationDir dir;
  dir.write("tc.uri", "ws://10.230.0.2:6090");
  const auto gw = gateway(dir);
  ASSERT_TRUE(configured(*gw)) << gw->out() << gw->err();
  frame(dataframe(0x01020304, 1, {}, 1, {1}));
  ASSERT_TRUE(lns.message("updf").is_object()) << gw->err();
  // Time for the server's TCP to acknowledge it (a delayed ACK), after which it is not repeated.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  ASSERT_EQ(testenv::shell(inpeer + "ip link set lrv1 down"), 0);
  // Frames written to a link that no longer carries anything, a join request among them.
  for (uint16_t fcnt = 2; fcnt <= 6; fcnt++) {
    frame(dataframe(0x01020304, fcnt, {}, 1, {1}));
  }
  const std::vector<uint8_t> join = {0x00, 1,  2,  3,  4,  5,    6,    7,    8,    9,    10,  11,
                                     12,   13, 14, 15, 16, 0x34, 0x12, 0xef, 0xcd, 0xab, 0x89};
  frame(join);
  frame(dataframe(0x01020304, 7, {}, 1, {1}));
  EXPECT_TRUE(eventually(
      [&] { return gw->err().find("ended without a close frame") != std::string::npos; }, 40000))
      << gw->err();
  ASSERT_EQ(testenv::shell(inpeer + "ip link set lrv1 up"), 0);
  const json last = lns.message("updf", 7, 40000);
  ASSERT_TRUE(last.is_object()) << gw->err();
  std::vector<int> fcnts;
  for (const json &m : lns.messages("updf")) {
    fcnts.push_back(m["FCnt"].get<int>());
  }
  EXPECT_EQ(fcnts, std::vector<int>({1, 2, 3, 4, 5, 6, 7})) << gw->err();
  EXPECT_TRUE(lns.messages("jreq").empty());
  EXPECT_TRUE(eventually([&] {
    return gw->err().find("7 frames the last link took but the LNS never acknowledged were sent "
                          "again") != std::string::npos &&
           gw->err().find("1 join requests waited longer than their join-accept window (6 s) "
                          "and were dropped") != std::string::npos;
  })) << gw->err();
  testenv::shell("ip link del lrv0");
}

// The name lookup runs beside the loop: while the name server keeps the gateway waiting, frames
// are heard and kept, and they go out once the name is found. The gateway runs in a mount
// namespace of its own whose /etc asks the test's name server on loopback first, then a hosts file.
TEST_P(StationOneChip, LooksNamesUpBesideTheLoop) {
  if (!testenv::privatenetwork()) {
    GTEST_SKIP() << "needs a private network, where the test's name server takes 127.0.0.1:53";
  }
  Lns lns;
  ASSERT_TRUE(lns.listening()) << lns.err();
  // Status 90: this system's /etc lacks one of the files, which a bind mount needs in place.
  const std::string etc = "for f in nsswitch.conf resolv.conf hosts gai.conf; do "
                          "[ -e /etc/$f ] || exit 90; mount --bind \"$0/$f\" /etc/$f || exit 1; "
                          "done; exec \"$@\"";
  const std::vector<std::string> command = emulated(program());
  const auto underetc = [&etc, &command, this](const StationDir &dir, const std::string &uri,
                                               const std::string &hosts) {
    dir.write("tc.uri", uri);
    dir.write("nsswitch.conf", "hosts: dns files\n");
    dir.write("resolv.conf", "nameserver 127.0.0.1\n");
    dir.write("hosts", hosts);
    // For a resolver that orders addresses by gai.conf: 127.0.0.2, where nothing listens, before
    // 127.0.0.1 where a name has both, as the hosts file has them.
    dir.write("gai.conf", "precedence ::ffff:127.0.0.2/128 100\nprecedence ::ffff:0:0/96 35\n");
    std::vector<std::string> args = {"--mount", "/bin/sh", "-c", etc, dir.path()};
    args.insert(args.end(), command.begin(), command.end());
    return std::make_unique<Process>(
        "/usr/bin/unshare", args,
        env({"LORARELAY_PROTOCOL=station", "LORARELAY_STATION_DIR=" + dir.path(),
             "LORARELAY_IFACE=lo", "LORARELAY_DOWNLINK=on"}));
  };
  NameServer nameserver;
  ASSERT_TRUE(nameserver.bound()) << strerror(errno);
  {
    StationDir dir;
    const auto gw = underetc(dir, "ws://lns.test:6090", "127.0.0.1 lns.test localhost\n");
    if (!nameserver.asked(10000) && gw->wait(0) == 90) {
      GTEST_SKIP() << "needs /etc/nsswitch.conf, resolv.conf, hosts and gai.conf to exist";
    }
    ASSERT_TRUE(nameserver.asked(0)) << "no lookup came\n" << gw->out() << gw->err();
    for (int i = 0; i < 3; i++) {
      frame(dataframe(0x01020304, static_cast<uint16_t>(i), {}, 1, {static_cast<uint8_t>(i)}));
    }
    EXPECT_TRUE(eventually([&] { return occurrences(gw->out(), "Packet RSSI") == 3; }))
        << gw->out() << gw->err();
    // All the while the lookup waited: no answer, the LNS not yet reached.
    EXPECT_EQ(gw->err().find("cannot find the address"), std::string::npos) << gw->err();
    EXPECT_EQ(lns.count("connect"), 0U);
    // The fine clock the gateway stamps rxtime with: time() follows a coarse clock that still
    // gives the previous second for a few milliseconds after a new one begins.
    const double letgo =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    nameserver.answer();
    ASSERT_TRUE(configured(*gw)) << gw->out() << gw->err();
    EXPECT_GE(nameserver.answered(), 1U);
    ASSERT_TRUE(lns.message("updf", 3).is_object()) << gw->err();
    const auto ups = lns.messages("updf");
    for (size_t k = 0; k < 3; k++) {
      EXPECT_EQ(ups[k]["FCnt"], k);
      // rxtime is written to the microsecond.
      EXPECT_LE(ups[k]["upinfo"]["rxtime"].get<double>(), letgo + 1e-6)
          << "heard before the let-go";
    }
    EXPECT_EQ(lns.events()[1]["host"], "lns.test:6090") << "the name, not the address connected to";
  }
  // From here the name server answers at once that no such name exists, and the hosts file
  // answers.
  {
    // A name found nowhere: one line, and tried again.
    StationDir dir;
    const auto gw = underetc(dir, "ws://elsewhere.test:6090", "127.0.0.1 lns.test localhost\n");
    EXPECT_TRUE(eventually([&] {
      return gw->err().find("cannot find the address of elsewhere.test for router-info: Name or "
                            "service not known; check the host name in tc.uri and the gateway's "
                            "DNS; connecting again through router-info in") != std::string::npos;
    })) << gw->err();
  }
  // An address where no one listens costs one attempt: the next takes the name's next address.
  StationDir dir;
  const auto gw =
      underetc(dir, "ws://lns.test:6090", "127.0.0.2 lns.test\n127.0.0.1 lns.test localhost\n");
  ASSERT_TRUE(configured(*gw)) << gw->out() << gw->err();
  EXPECT_EQ(occurrences(gw->err(), "cannot connect to router-info at ws://lns.test:6090"), 1U)
      << gw->err();
}

// Without tc.trust the server's certificate is checked against the system's CA store where Debian
// and Raspberry Pi OS keep it, /etc/ssl/certs (OpenSSL's own folder, /usr/lib/ssl/certs, leads
// there), also in the static ARMv6 program. The gateway runs in a mount namespace of its own whose
// /etc/ssl/certs holds one CA, hashed as the system's store is: the test's, then another.
TEST_P(StationOneChip, ChecksTheServerAgainstTheSystemsCaStore) {
  struct stat store {};
  if (stat("/etc/ssl/certs", &store) != 0 || !S_ISDIR(store.st_mode)) {
    GTEST_SKIP() << "needs /etc/ssl/certs, which a bind mount needs in place";
  }
  const std::string d = Certificates::get().dir + "/";
  for (const std::string ca : {"ca.crt", "other.crt"}) {
    SCOPED_TRACE(ca);
    const StationSite site(Transport::wss, "NNSXS.TEST");
    ASSERT_TRUE(site.ok) << "openssl could not make the test's certificates";
    ASSERT_EQ(unlink((site.dir.path() + "/tc.trust").c_str()), 0);
    const StationDir certs;
    certs.copy("lns.pem", d + ca);
    ASSERT_EQ(std::system(("openssl rehash " + certs.path()).c_str()), 0);
    Lns lns(site.options);
    ASSERT_TRUE(lns.listening()) << lns.err();
    std::vector<std::string> args = {"--mount", "/bin/sh", "-c",
                                     "mount --bind \"$0\" /etc/ssl/certs || exit 1; exec \"$@\"",
                                     certs.path()};
    const std::vector<std::string> command = emulated(program());
    args.insert(args.end(), command.begin(), command.end());
    Process gw("/usr/bin/unshare", args,
               env({"LORARELAY_PROTOCOL=station", "LORARELAY_STATION_DIR=" + site.dir.path(),
                    "LORARELAY_IFACE=lo", "LORARELAY_DOWNLINK=on"}));
    if (ca == "ca.crt") {
      ASSERT_TRUE(configured(gw)) << gw.out() << gw.err() << lns.err();
      frame(dataframe(0x01020304, 1, {}, 1, {1}));
      EXPECT_TRUE(lns.message("updf").is_object()) << gw.err();
    } else {
      EXPECT_TRUE(eventually([&] {
        return gw.err().find("TLS: the server's certificate is refused (unable to get local "
                             "issuer certificate): the system's CA store lacks its CA; put that "
                             "CA in tc.trust") != std::string::npos;
      })) << gw.err();
    }
  }
}

// A server that stops answering (frozen, its TCP connection still open) is found by the gateway's
// pings and given up within the 40 s it allows; then router-info again.
TEST_P(StationOneChip, GivesUpAServerThatAnswersNothing) {
  if (std::string(program()) != "lorarelay-sim") {
    GTEST_SKIP() << "the pings are the WebSocket library's, the same on both boards: run on one, "
                    "as the wait is 40 s";
  }
  Lns lns;
  ASSERT_TRUE(lns.listening()) << lns.err();
  const StationSite site;
  const auto gw = gateway(site.dir);
  ASSERT_TRUE(configured(*gw)) << gw->out() << gw->err();
  kill(lns.pid(), SIGSTOP);
  const bool found = eventually(
      [&] { return gw->err().find("answered nothing, not even a ping") != std::string::npos; },
      60000);
  kill(lns.pid(), SIGCONT);
  EXPECT_TRUE(found) << gw->err();
  EXPECT_TRUE(eventually([&] { return lns.count("connect") >= 3; }, 8000)) << gw->err();
}

INSTANTIATE_TEST_SUITE_P(Boards, Station, ::testing::ValuesIn(everychip()), rigname);
INSTANTIATE_TEST_SUITE_P(Boards, StationOneChip, ::testing::ValuesIn(firstchip()), rigname);

// The station's files: each fault one line naming the file and what to do, status 78, before
// anything is sent.
TEST(StationFiles, EachFaultIsOneLineAndStatus78) {
  struct Case {
    const char *what;
    std::vector<std::pair<std::string, std::string>> files;
    mode_t keymode;
    std::vector<std::string> env;
    const char *says;
  };
  const std::vector<Case> cases = {
      {"no tc.uri", {}, 0640, {}, "/tc.uri does not exist; write the LNS's address there"},
      {"an http URI",
       {{"tc.uri", "http://localhost:1"}},
       0640,
       {},
       "/tc.uri is not a ws:// or wss:// URI"},
      {"a key all can read",
       {{"tc.uri", "wss://localhost:1"}, {"tc.key", "Authorization: x\n"}},
       0644,
       {},
       "/tc.key can be read by any user; chmod o-rwx it"},
      {"a key that is no header",
       {{"tc.uri", "wss://localhost:1"}, {"tc.key", "NNSXS.ABC\n"}},
       0640,
       {},
       "/tc.key holds neither a private key for tc.crt nor HTTP header lines"},
      {"a certificate without key",
       {{"tc.uri", "wss://localhost:1"}, {"tc.crt", "x"}},
       0640,
       {},
       "/tc.key does not exist but tc.crt does"},
      {"an unknown protocol",
       {{"tc.uri", "ws://localhost:1"}},
       0640,
       {"LORARELAY_PROTOCOL=lns"},
       "LORARELAY_PROTOCOL=\"lns\" must be udp or station"},
      {"a relative folder",
       {{"tc.uri", "ws://localhost:1"}},
       0640,
       {"LORARELAY_STATION_DIR=etc/lorarelay"},
       "LORARELAY_STATION_DIR=\"etc/lorarelay\" must be an absolute path"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    StationDir dir;
    for (const auto &[name, text] : c.files) {
      dir.write(name, text, name == "tc.key" ? c.keymode : 0640);
    }
    const auto gw = stationgateway("lorarelay-sim", dir, c.env);
    EXPECT_EQ(gw->wait(5000), 78) << gw->err();
    EXPECT_EQ(occurrences(gw->err(), "\n"), 1U) << gw->err();
    EXPECT_NE(gw->err().find(c.says), std::string::npos) << gw->err();
  }
}

} // namespace
