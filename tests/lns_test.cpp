// The LNS protocol's messages, read and written in process: router_config, dnmsg and timesync
// into their structures, each refusal with its reason, router-info's answer, and the uplink
// messages each kind of frame makes, byte for byte.

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "station/lns.h"

using lns::Kind;

namespace {

// Returns the message by value and drops parsemessage's own result, which
// KnowsEachKindByItsMsgtypeAndKeepsItsMuxTime checks against m.kind. The json passed in is often a
// temporary that is gone when the caller looks at the result, so the tests rely on a Message
// keeping nothing that points into the text, its reason included.
lns::Message parse(const std::string &json) {
  lns::Message m;
  lns::parsemessage(json.data(), json.size(), m);
  return m;
}

// The reasons are compared word for word, so rewording one in the parser means changing its row
// here.
TEST(LnsMessage, RefusesWhatIsMalformedAndSaysWhy) {
  struct Case {
    const char *json;
    const char *why;
  };
  // Each row breaks one rule. The numbers sit just past their limits: RxDelay at -1 and 16 for 0
  // to 15, RX1DR at 16, and a frequency of 4294967296, which is 2^32 and would turn into 0 if it
  // were cut to 32 bits before the check. Half a window, such as RX1DR without RX1Freq, is refused
  // as a bad window and not taken as an absent one. The rows without dC are judged as class A, so
  // they carry an xtime unless its absence is the point.
  const Case cases[] = {
      {"", "The document is empty."},
      {"{\"msgtype\":", "Invalid value."},
      {"[1]", "not a JSON object"},
      {"{}", "it has no msgtype text"},
      {"{\"msgtype\":5}", "it has no msgtype text"},
      {"{\"msgtype\":\"router_config\",\"DRs\":5}", "its DRs is not an array"},
      {"{\"msgtype\":\"router_config\",\"DRs\":[[7,125,0],5]}", "a row of its DRs is not an array"},
      {"{\"msgtype\":\"dnmsg\",\"xtime\":1,\"RxDelay\":16,\"RX1DR\":0,\"RX1Freq\":868100000,"
       "\"pdu\":\"60\"}",
       "its RxDelay is not 0 to 15"},
      {"{\"msgtype\":\"dnmsg\",\"xtime\":1,\"RxDelay\":-1,\"RX1DR\":0,\"RX1Freq\":868100000,"
       "\"pdu\":\"60\"}",
       "its RxDelay is not 0 to 15"},
      {"{\"msgtype\":\"dnmsg\",\"xtime\":1,\"RX1DR\":16,\"RX1Freq\":868100000,\"pdu\":\"60\"}",
       "its RX1DR or RX1Freq is not a data rate and frequency"},
      {"{\"msgtype\":\"dnmsg\",\"xtime\":1,\"RX1DR\":0,\"pdu\":\"60\"}",
       "its RX1DR or RX1Freq is not a data rate and frequency"},
      {"{\"msgtype\":\"dnmsg\",\"xtime\":1,\"RX1DR\":0,\"RX1Freq\":0,\"pdu\":\"60\"}",
       "its RX1DR or RX1Freq is not a data rate and frequency"},
      {"{\"msgtype\":\"dnmsg\",\"xtime\":1,\"RX1DR\":0,\"RX1Freq\":4294967296,\"pdu\":\"60\"}",
       "its RX1DR or RX1Freq is not a data rate and frequency"},
      {"{\"msgtype\":\"dnmsg\",\"xtime\":1,\"RX2DR\":-1,\"RX2Freq\":869525000,\"pdu\":\"60\"}",
       "its RX2DR or RX2Freq is not a data rate and frequency"},
      {"{\"msgtype\":\"dnmsg\",\"xtime\":1,\"RX2DR\":0,\"RX2Freq\":\"869525000\",\"pdu\":\"60\"}",
       "its RX2DR or RX2Freq is not a data rate and frequency"},
      {"{\"msgtype\":\"dnmsg\",\"xtime\":1,\"RX1DR\":0,\"RX1Freq\":868100000}",
       "it has no pdu text"},
      {"{\"msgtype\":\"dnmsg\",\"xtime\":1,\"RX1DR\":0,\"RX1Freq\":868100000,\"pdu\":60}",
       "it has no pdu text"},
      {"{\"msgtype\":\"dnmsg\",\"xtime\":1,\"RX1DR\":0,\"RX1Freq\":868100000,\"pdu\":\"600\"}",
       "its pdu is not hex of at most 255 bytes"},
      {"{\"msgtype\":\"dnmsg\",\"xtime\":1,\"RX1DR\":0,\"RX1Freq\":868100000,\"pdu\":\"6G\"}",
       "its pdu is not hex of at most 255 bytes"},
      {"{\"msgtype\":\"dnmsg\",\"RX1DR\":0,\"RX1Freq\":868100000,\"pdu\":\"60\"}",
       "a class A downlink without xtime"},
      {"{\"msgtype\":\"dnmsg\",\"dC\":0,\"xtime\":1,\"pdu\":\"60\"}",
       "a class A downlink with neither RX1 nor RX2"},
      {"{\"msgtype\":\"dnmsg\",\"dC\":2,\"RX1DR\":0,\"RX1Freq\":868100000,\"pdu\":\"60\"}",
       "a class C downlink without RX2DR and RX2Freq"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.json);
    const lns::Message m = parse(c.json);
    EXPECT_EQ(m.kind, Kind::malformed);
    ASSERT_NE(m.why, nullptr);
    EXPECT_STREQ(m.why, c.why);
  }
}

TEST(LnsMessage, RefusesAPduOfMoreThan255Bytes) {
  // Two hex digits make a byte: 512 digits are 256 bytes, one more than a pdu may have.
  const std::string pdu(2 * 256, 'A');
  const lns::Message m =
      parse("{\"msgtype\":\"dnmsg\",\"xtime\":1,\"RX1DR\":0,\"RX1Freq\":868100000,"
            "\"pdu\":\"" +
            pdu + "\"}");
  EXPECT_EQ(m.kind, Kind::malformed);
  EXPECT_STREQ(m.why, "its pdu is not hex of at most 255 bytes");
  // Dropping two digits leaves 510, so exactly 255 bytes, the longest pdu accepted. Its last byte,
  // at index 254, shows that it was decoded to the end.
  const lns::Message most = parse("{\"msgtype\":\"dnmsg\",\"xtime\":1,\"RX1DR\":0,"
                                  "\"RX1Freq\":868100000,\"pdu\":\"" +
                                  pdu.substr(2) + "\"}");
  EXPECT_EQ(most.kind, Kind::dnmsg);
  EXPECT_EQ(most.dn.size, 255U);
  EXPECT_EQ(most.dn.pdu[254], 0xAA);
}

// An unknown msgtype is a kind of its own and not a malformed message: why stays null and the name
// is kept, so a caller can still say what it was sent. A MuxTime that is no number reads as 0 and
// does not spoil the message either.
TEST(LnsMessage, KnowsEachKindByItsMsgtypeAndKeepsItsMuxTime) {
  struct Case {
    const char *json;
    Kind kind;
    const char *msgtype;
    double muxtime;
  };
  // The name in the last row is cut to 23 characters, which with the terminator fill 24 bytes.
  const Case cases[] = {
      {"{\"msgtype\":\"getxtime\",\"MuxTime\":1700000000.25}", Kind::getxtime, "getxtime",
       1700000000.25},
      {"{\"msgtype\":\"runcmd\",\"MuxTime\":\"soon\"}", Kind::runcmd, "runcmd", 0},
      {"{\"msgtype\":\"rmtsh\"}", Kind::rmtsh, "rmtsh", 0},
      {"{\"msgtype\":\"timesync\",\"MuxTime\":12}", Kind::timesync, "timesync", 12},
      {"{\"msgtype\":\"router_config\"}", Kind::router_config, "router_config", 0},
      {"{\"msgtype\":\"ping\"}", Kind::unknown, "ping", 0},
      // Cut to fit, as written.
      {"{\"msgtype\":\"a_message_type_longer_than_its_room\"}", Kind::unknown,
       "a_message_type_longer_t", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.json);
    lns::Message m;
    // Called directly and not through parse(), to see that the returned kind and the one stored in
    // the message agree.
    EXPECT_EQ(lns::parsemessage(c.json, strlen(c.json), m), c.kind);
    EXPECT_EQ(m.kind, c.kind);
    EXPECT_EQ(m.why, nullptr);
    EXPECT_STREQ(m.msgtype, c.msgtype);
    // Exact comparison is sound here: 1700000000.25 ends in a quarter, which a double holds
    // without rounding.
    EXPECT_EQ(m.muxtime, c.muxtime);
  }
}

// A plan mixing usable and unusable entries: what cannot be used is passed over or zeroed, and the
// message as a whole still counts as a router_config. A channel's frequency is its radio's freq
// plus its own if, so chan_multiSF_0 on radio_1 gives 868500000 - 400000 = 868100000.
TEST(LnsMessage, ReadsARouterConfigsPlan) {
  const lns::Message m = parse(R"({"msgtype":"router_config","region":"EU863",
    "DRs":[[12,125,0],[11,125,0],[10,125,0],[9,125,0],[8,125,0],[7,125,0],[7,250,0],[0,0,0],
           [-1,0,0],[12,500,1],[],[8],[9,125],[10,500,true],[11,500,0],[12,500,0],[7,500,0]],
    "freq_range":[863000000,870000000],"max_eirp":16.5,
    "sx1301_conf":[{"radio_0":{"enable":true,"freq":867500000},
                    "radio_1":{"enable":1,"freq":868500000},
                    "chan_multiSF_0":{"enable":true,"radio":1,"if":-400000},
                    "chan_multiSF_1":{"radio":1,"if":-200000},
                    "chan_multiSF_2":{"enable":false,"radio":1,"if":0},
                    "chan_multiSF_3":{"enable":true,"radio":0,"if":-400000},
                    "chan_multiSF_4":{"enable":true,"radio":2,"if":0},
                    "chan_multiSF_5":{"enable":true,"radio":0},
                    "chan_lora_std":{"enable":true,"radio":1,"if":-200000}},
                   {"radio_0":{"enable":false,"freq":869000000},
                    "chan_multiSF_0":{"enable":true,"radio":0,"if":100000}},
                   7],
    "upchannels":[[868300000,0,5],[0,0,5],["868500000",0,5],[869525000]]})");
  ASSERT_EQ(m.kind, Kind::router_config) << m.why;
  const lns::RouterConfig &c = m.config;
  EXPECT_STREQ(c.region, "EU863");
  // Sixteen rows kept, each at its index; a row that is no [sf, bw, dnonly] is unusable.
  ASSERT_EQ(c.ndrs, 16U);
  // The plan has 17 rows and the last, [7,500,0], finds no room. Rows 10 and 11, too short to give
  // a bandwidth, become zeros but keep their places, because a row's index is its data rate and
  // closing the gap would renumber all that follow. Row 12 lacks only dnonly, which then reads as
  // false; row 13 gives it as true instead of a number, and that reads as false too.
  const std::vector<std::vector<int>> drs = {
      {12, 125, 0}, {11, 125, 0}, {10, 125, 0}, {9, 125, 0},  {8, 125, 0}, {7, 125, 0},
      {7, 250, 0},  {0, 0, 0},    {-1, 0, 0},   {12, 500, 1}, {0, 0, 0},   {0, 0, 0},
      {9, 125, 0},  {10, 500, 0}, {11, 500, 0}, {12, 500, 0}};
  for (size_t k = 0; k < drs.size(); k++) {
    SCOPED_TRACE("DR" + std::to_string(k));
    EXPECT_EQ(c.drs.at(k).sf, drs[k][0]);
    EXPECT_EQ(c.drs.at(k).bw, drs[k][1]);
    EXPECT_EQ(c.drs.at(k).dnonly, drs[k][2] != 0);
  }
  EXPECT_EQ(c.freqlow, 863000000U);
  EXPECT_EQ(c.freqhigh, 870000000U);
  EXPECT_TRUE(c.hasmaxeirp);
  EXPECT_EQ(c.maxeirp, 16.5);
  // radio_1 counts as enabled though its enable is 1 and not true, and chan_multiSF_1 counts
  // without any enable. Left out are the channel switched off, the one on a radio 2 that is not
  // there, the one without an if, the one whose radio is off, and the upchannels whose frequency
  // is 0 or text. An upchannels row needs no more than its frequency, as 869525000 shows. Repeats
  // are not removed: 868300000 stands twice.
  const std::vector<uint32_t> channels = {868100000, 868300000, 867100000, 868300000, 869525000};
  ASSERT_EQ(c.nchannels, channels.size());
  // Only the entries that nchannels counts are compared; the array itself has room for 16.
  EXPECT_EQ(std::vector<uint32_t>(c.channels.begin(), c.channels.begin() + 5), channels);
  EXPECT_FALSE(c.morechannels);
}

TEST(LnsMessage, ARouterConfigWithoutAPlanHasNoneAndOneWithTooManyChannelsSaysSo) {
  // Each field here has the wrong type or length, yet the message is accepted with that field at
  // its empty value. This is milder than for DRs, where something other than an array makes the
  // whole message malformed. A freq_range with one end sets neither bound, so no half-open range
  // comes out.
  const lns::Message none =
      parse(R"({"msgtype":"router_config","freq_range":[863000000],"max_eirp":"16","region":7})");
  ASSERT_EQ(none.kind, Kind::router_config);
  EXPECT_STREQ(none.config.region, "");
  EXPECT_EQ(none.config.ndrs, 0U);
  EXPECT_EQ(none.config.freqlow, 0U);
  EXPECT_EQ(none.config.freqhigh, 0U);
  EXPECT_FALSE(none.config.hasmaxeirp);
  EXPECT_EQ(none.config.nchannels, 0U);

  std::string up;
  // Seventeen channels, 100 kHz apart from 867000000. The sixteenth, at k = 15, is 867000000 +
  // 1500000 = 868500000 and is the last one kept; the seventeenth is dropped, and morechannels is
  // the only trace of it.
  for (int k = 0; k < 17; k++) {
    up += (k == 0 ? "[" : ",[") + std::to_string(867000000 + 100000 * k) + ",0,5]";
  }
  const lns::Message many = parse(R"({"msgtype":"router_config","upchannels":[)" + up + "]}");
  ASSERT_EQ(many.kind, Kind::router_config);
  EXPECT_EQ(many.config.nchannels, 16U);
  EXPECT_EQ(many.config.channels[15], 868500000U);
  EXPECT_TRUE(many.config.morechannels);
}

TEST(LnsMessage, ReadsADnmsgsFields) {
  // Every field read is given, with hex digits in both cases in the pdu. The priority is not among
  // the fields checked, and its presence must not upset the reading.
  const lns::Message a = parse(
      R"({"msgtype":"dnmsg","DevEui":"00-11-22-33-44-55-66-77","dC":0,"diid":41,"seqno":7,
          "rctx":3,"xtime":36028797018963968,"RxDelay":0,"RX1DR":5,"RX1Freq":868100000,
          "RX2DR":0,"RX2Freq":869525000,"pdu":"60aBcD","priority":0,"MuxTime":5.5})");
  ASSERT_EQ(a.kind, Kind::dnmsg) << a.why;
  EXPECT_EQ(a.dn.dc, 0);
  EXPECT_EQ(a.dn.diid, 41);
  EXPECT_EQ(a.dn.seqno, 7);
  EXPECT_STREQ(a.dn.deveui, "00-11-22-33-44-55-66-77");
  EXPECT_EQ(a.dn.rctx, 3);
  EXPECT_EQ(a.dn.xtime, 36028797018963968);
  EXPECT_EQ(a.dn.rxdelay, 1); // 0 is 1 s
  EXPECT_TRUE(a.dn.hasrx1);
  EXPECT_EQ(a.dn.rx1dr, 5);
  EXPECT_EQ(a.dn.rx1freq, 868100000U);
  EXPECT_TRUE(a.dn.hasrx2);
  EXPECT_EQ(a.dn.rx2dr, 0);
  EXPECT_EQ(a.dn.rx2freq, 869525000U);
  ASSERT_EQ(a.dn.size, 3U);
  EXPECT_EQ(a.dn.pdu[0], 0x60);
  EXPECT_EQ(a.dn.pdu[1], 0xAB);
  EXPECT_EQ(a.dn.pdu[2], 0xCD);
  EXPECT_EQ(a.muxtime, 5.5);

  // Class A by default, its seqno the diid where none is given; class C with RX2 alone.
  const lns::Message old =
      parse(R"({"msgtype":"dnmsg","diid":9,"xtime":5,"RxDelay":15,"RX2DR":3,"RX2Freq":869525000,
                "pdu":""})");
  ASSERT_EQ(old.kind, Kind::dnmsg) << old.why;
  EXPECT_EQ(old.dn.dc, 0);
  EXPECT_EQ(old.dn.seqno, 9);
  EXPECT_EQ(old.dn.rxdelay, 15);
  EXPECT_FALSE(old.dn.hasrx1);
  EXPECT_STREQ(old.dn.deveui, "");
  EXPECT_EQ(old.dn.size, 0U);
  // Without an xtime this would be refused as class A; with dC 2 it is accepted and xtime reads as
  // 0, so an xtime of 0 has to be read together with dc.
  const lns::Message c =
      parse(R"({"msgtype":"dnmsg","dC":2,"RX2DR":3,"RX2Freq":869525000,"pdu":"FF"})");
  ASSERT_EQ(c.kind, Kind::dnmsg) << c.why;
  EXPECT_EQ(c.dn.dc, 2);
  EXPECT_EQ(c.dn.xtime, 0);
  EXPECT_EQ(c.dn.rx2dr, 3);
}

// The two has flags tell which kind of timesync came, since a time that is absent reads as 0.
TEST(LnsMessage, ReadsATimesyncOfEitherKind) {
  struct Case {
    const char *json;
    bool hastxtime;
    int64_t txtime;
    bool hasxtime;
    int64_t xtime;
    int64_t gpstime;
  };
  // The second xtime is 2^55 + 1, an odd number beyond what a double can hold exactly: read
  // through one, it would come out as 36028797018963968. In the third row 1.5 is no whole number
  // and "now" is no number, so neither flag is set and gpstime is 0, but the message remains a
  // timesync.
  const Case cases[] = {
      {R"({"msgtype":"timesync","txtime":123456,"gpstime":1300000000000000})", true, 123456, false,
       0, 1300000000000000},
      {R"({"msgtype":"timesync","xtime":36028797018963969,"gpstime":1300000000000001})", false, 0,
       true, 36028797018963969, 1300000000000001},
      {R"({"msgtype":"timesync","xtime":1.5,"gpstime":"now"})", false, 0, false, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.json);
    const lns::Message m = parse(c.json);
    ASSERT_EQ(m.kind, Kind::timesync);
    EXPECT_EQ(m.ts.hastxtime, c.hastxtime);
    EXPECT_EQ(m.ts.txtime, c.txtime);
    EXPECT_EQ(m.ts.hasxtime, c.hasxtime);
    EXPECT_EQ(m.ts.xtime, c.xtime);
    EXPECT_EQ(m.ts.gpstime, c.gpstime);
  }
}

TEST(LnsRouterInfo, TakesTheUriOrSaysWhyNot) {
  struct Case {
    std::string json;
    bool ok;
    const char *uri;
    const char *error;
  };
  // 6 + 60 + 5 = 71 characters, too long for the 64 bytes given below, which hold 63 and the
  // terminator. Such a uri is refused and not cut, as a shortened one would name another address.
  const std::string longuri = "wss://" + std::string(60, 'h') + ":8887";
  // An error wins over a uri when the answer has both. A uri or router of the wrong type counts as
  // absent, and an answer that cannot be parsed carries the parser's reason in brackets.
  const Case cases[] = {
      {R"({"router":"00-00-00-00-00-00-00-01","muxs":"m","uri":"ws://127.0.0.1:6090/muxs"})", true,
       "ws://127.0.0.1:6090/muxs", ""},
      {R"({"router":"00-00-00-00-00-00-00-01","error":"Router not provisioned"})", false, "",
       "Router not provisioned"},
      {R"({"uri":"ws://a","error":"refused"})", false, "", "refused"},
      {R"({"router":1})", false, "", "an answer with neither uri nor error"},
      {R"({"uri":5})", false, "", "an answer with neither uri nor error"},
      {"[]", false, "", "an answer that is no JSON object (not a JSON object)"},
      {"{\"uri\"", false, "",
       "an answer that is no JSON object (Missing a colon after a name of "
       "object member.)"},
      {R"({"uri":")" + longuri + "\"}", false, "", "a uri longer than 63 characters"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.json);
    char uri[64] = {};
    char error[128] = {};
    EXPECT_EQ(
        lns::parserouterinfo(c.json.data(), c.json.size(), uri, sizeof uri, error, sizeof error),
        c.ok);
    // Only the buffer that belongs to the outcome is looked at: the uri on success, the error on
    // failure. The other column of a row is a filler.
    if (c.ok) {
      EXPECT_STREQ(uri, c.uri);
    } else {
      EXPECT_STREQ(error, c.error);
    }
  }
}

// Wraps the bytes in fixed reception data, which UPINFO spells out again: change a value here and
// change it there too. The copy into up.frame is unchecked and the size is a uint8_t, so bytes
// must be no longer than the frame array and 255 at most.
lns::Uplink frame(const std::vector<uint8_t> &bytes) {
  lns::Uplink up;
  std::copy(bytes.begin(), bytes.end(), up.frame.begin());
  up.size = static_cast<uint8_t>(bytes.size());
  up.xtime = 0x0A00000012345678;
  up.rxtime = 1700000000.123456;
  up.rssi = -57;
  up.snr = 9.25;
  return up;
}

// The end that all uplink messages share. Its xtime is frame()'s 0x0A00000012345678 in decimal;
// DR, Freq and RefTime are the arguments WritesEachKindOfFrameAsItsMessage passes. Times are
// written with six decimals, which a double near 1700000000 can still tell apart, as its steps are
// about a quarter of a microsecond.
constexpr const char *UPINFO = "\"RefTime\":1700000000.500000,\"DR\":5,\"Freq\":868100000,"
                               "\"upinfo\":{\"rctx\":0,\"xtime\":720575940684699256,"
                               "\"gpstime\":0,\"fts\":-1,\"rssi\":-57,\"snr\":9.25,"
                               "\"rxtime\":1700000000.123456}}";

// A frame whose length does not fit its type is not dropped: it goes out as propdf with all its
// bytes in hex, header included, just as a proprietary frame does.
TEST(LnsUplink, WritesEachKindOfFrameAsItsMessage) {
  struct Case {
    const char *what;
    std::vector<uint8_t> bytes;
    lns::Framing framing;
    const char *head; // the message up to RefTime
  };
  // Numbers in a frame are little-endian: 04 03 02 01 is DevAddr 0x01020304 = 16909060, and 34 12
  // is FCnt 0x1234 = 4660. EUIs are therefore written in reverse order of their bytes. DevAddr and
  // MIC are written as signed 32-bit numbers, so a MIC of 04 03 02 81 is 0x81020304 - 2^32 =
  // -2130574588. The low four bits of FCtrl give the length of FOpts: 0x82 means two bytes, AA BB.
  // An FPort of -1 means that the frame has none.
  const Case cases[] = {
      {"a data frame with FOpts, FPort and payload",
       {0x40, 0x04, 0x03, 0x02, 0x01, 0x82, 0x34, 0x12, 0xAA, 0xBB, 0x0A, 0xC0, 0xDE, 0xFF, 0xFF,
        0xFF, 0xFF},
       lns::Framing::updf,
       "{\"msgtype\":\"updf\",\"MHdr\":64,\"DevAddr\":16909060,\"FCtrl\":130,\"FCnt\":4660,"
       "\"FOpts\":\"AABB\",\"FPort\":10,\"FRMPayload\":\"C0DE\",\"MIC\":-1,"},
      {"a confirmed data frame with nothing after its header, its DevAddr and MIC negative",
       {0x80, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x01, 0x00, 0x04, 0x03, 0x02, 0x81},
       lns::Framing::updf,
       "{\"msgtype\":\"updf\",\"MHdr\":128,\"DevAddr\":-1,\"FCtrl\":0,\"FCnt\":1,"
       "\"FOpts\":\"\",\"FPort\":-1,\"FRMPayload\":\"\",\"MIC\":-2130574588,"},
      {"a join request",
       {0x00, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x18, 0x17, 0x16,
        0x15, 0x14, 0x13, 0x12, 0x11, 0x34, 0x12, 0x01, 0x00, 0x00, 0x80},
       lns::Framing::jreq,
       "{\"msgtype\":\"jreq\",\"MHdr\":0,\"JoinEui\":\"01-02-03-04-05-06-07-08\","
       "\"DevEui\":\"11-12-13-14-15-16-17-18\",\"DevNonce\":4660,\"MIC\":-2147483647,"},
      {"a rejoin request of type 0",
       {0xC0, 0x00, 0x03, 0x02, 0x01, 0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11, 0x05, 0x00,
        0x01, 0x00, 0x00, 0x00},
       lns::Framing::rejoin,
       "{\"msgtype\":\"rejoin\",\"MHdr\":192,\"RejoinType\":0,\"NetID\":66051,"
       "\"DevEui\":\"11-12-13-14-15-16-17-18\",\"RJcount0\":5,\"MIC\":1,"},
      {"a rejoin request of type 1",
       {0xC0, 0x01, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x18, 0x17,
        0x16, 0x15, 0x14, 0x13, 0x12, 0x11, 0x06, 0x01, 0x02, 0x00, 0x00, 0x00},
       lns::Framing::rejoin,
       "{\"msgtype\":\"rejoin\",\"MHdr\":192,\"RejoinType\":1,"
       "\"JoinEui\":\"01-02-03-04-05-06-07-08\",\"DevEui\":\"11-12-13-14-15-16-17-18\","
       "\"RJcount1\":262,\"MIC\":2,"},
      {"a proprietary frame",
       {0xE0, 0x01, 0xAB},
       lns::Framing::propdf,
       "{\"msgtype\":\"propdf\",\"FRMPayload\":\"E001AB\","},
      {"a data frame shorter than its FOpts say",
       {0x40, 0x04, 0x03, 0x02, 0x01, 0x02, 0x34, 0x12, 0xAA, 0xFF, 0xFF, 0xFF},
       lns::Framing::propdf,
       "{\"msgtype\":\"propdf\",\"FRMPayload\":\"4004030201023412AAFFFFFF\","},
      {"a join request one byte short",
       {0x00, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x18, 0x17,
        0x16, 0x15, 0x14, 0x13, 0x12, 0x11, 0x34, 0x12, 0x01, 0x00, 0x00},
       lns::Framing::propdf,
       "{\"msgtype\":\"propdf\",\"FRMPayload\":\"00080706050403020118171615141312113412010000\","},
      {"a rejoin request of no known type",
       {0xC0, 0x03, 0x00},
       lns::Framing::propdf,
       "{\"msgtype\":\"propdf\",\"FRMPayload\":\"C00300\","},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    char out[1536];
    // Starts as a value that no row here expects, so a match proves that writeuplink set it.
    lns::Framing framing = lns::Framing::notuplink;
    const int n =
        lns::writeuplink(out, sizeof out, frame(c.bytes), 5, 868100000, framing, 1700000000.5);
    const std::string expected = std::string(c.head) + UPINFO;
    EXPECT_EQ(framing, c.framing);
    EXPECT_EQ(std::string(out), expected);
    // The result is the length without the terminator.
    EXPECT_EQ(n, static_cast<int>(expected.size()));
  }
}

// Both outcomes return -1, and framing tells them apart: notuplink means that there is nothing to
// send, any other value that the message did not fit.
TEST(LnsUplink, WritesNothingForADownlinkAnEmptyFrameOrTooLittleRoom) {
  struct Case {
    const char *what;
    std::vector<uint8_t> bytes;
    size_t room;
    lns::Framing framing;
  };
  // The top three bits of the first byte are the frame's type: 0x20 is a join accept, 0x60 and
  // 0xA0 are data going down. In the last row the frame is a good uplink and framing says updf,
  // but the shared end of the message alone is longer than 100 characters.
  const Case cases[] = {
      {"an empty frame", {}, 1536, lns::Framing::notuplink},
      {"a join accept", {0x20, 0x01, 0x02, 0x03}, 1536, lns::Framing::notuplink},
      {"an unconfirmed downlink",
       {0x60, 0x04, 0x03, 0x02, 0x01, 0x00, 0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xFF},
       1536,
       lns::Framing::notuplink},
      {"a confirmed downlink",
       {0xA0, 0x04, 0x03, 0x02, 0x01, 0x00, 0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xFF},
       1536,
       lns::Framing::notuplink},
      {"a data frame in too little room",
       {0x40, 0x04, 0x03, 0x02, 0x01, 0x00, 0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xFF},
       100,
       lns::Framing::updf},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<char> out(c.room);
    // Again a value that no row expects, so one left untouched would show.
    lns::Framing framing = lns::Framing::propdf;
    EXPECT_EQ(lns::writeuplink(out.data(), out.size(), frame(c.bytes), 0, 868100000, framing), -1);
    EXPECT_EQ(framing, c.framing);
  }
}

TEST(LnsNames, WritesTheRouterIdAndFindsTheUplinkDataRate) {
  const uint8_t id[8] = {0xB8, 0x27, 0xEB, 0xFF, 0xFE, 0x12, 0x34, 0x5A};
  // Exactly enough: 16 hex digits, 7 dashes and the terminator make 24. The bytes are written
  // first to last, unlike the EUIs inside a frame.
  char router[24];
  lns::routerid(id, router);
  EXPECT_STREQ(router, "B8-27-EB-FF-FE-12-34-5A");

  // A data rate is the index of its row. Row 1 matches SF7 at 125 kHz first, but it is for
  // downlinks only, so the search goes on to row 2.
  lns::RouterConfig c;
  c.drs[0] = {12, 125, false};
  c.drs[1] = {7, 125, true}; // downlinks only
  c.drs[2] = {7, 125, false};
  c.drs[3] = {7, 250, false};
  c.ndrs = 4;
  EXPECT_EQ(lns::datarate(c, 12, 125), 0);
  EXPECT_EQ(lns::datarate(c, 7, 125), 2);
  EXPECT_EQ(lns::datarate(c, 7, 250), 3);
  EXPECT_EQ(lns::datarate(c, 8, 125), -1);
  // Rows 2 and 3 are still filled in but no longer counted, so they must not be found; the one SF7
  // row left is for downlinks only.
  c.ndrs = 2;
  EXPECT_EQ(lns::datarate(c, 7, 125), -1);
}

} // namespace
