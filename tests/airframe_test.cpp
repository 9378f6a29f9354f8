// The virtual air's frames: what the air takes and refuses, and how long a frame occupies it.

#include <gtest/gtest.h>

#include "airframe.h"

namespace {

// Passes the datagram's own size along with its pointer, so a NUL inside the text reaches the
// parser instead of ending the datagram early.
bool parses(const std::string &datagram, sim::Frame &frame, std::string &why) {
  return sim::parse_frame(datagram.data(), datagram.size(), frame, why);
}

TEST(AirFrame, EncodesEveryMemberAndParsesItBack) {
  sim::Frame f;
  f.data = {0, 1, 2, 0xFF};
  f.freq = 868300000;
  f.sf = 12;
  f.bw = 250;
  f.sync = 0x12;
  f.crc = false;
  // A multiple of a quarter, which floating point holds exactly, so the comparison further down
  // can ask for equality with no tolerance.
  f.snr = -7.25;
  f.rssi = -120;
  f.noise = -130;
  f.ldro = false;
  sim::Frame back;
  std::string why;
  // Stops here on a refusal, since comparing the members of a frame that was never filled would
  // only bury the reason in why.
  ASSERT_TRUE(parses(sim::encode_frame(f), back, why)) << why;
  EXPECT_EQ(back.data, f.data);
  EXPECT_EQ(back.freq, f.freq);
  EXPECT_EQ(back.sf, f.sf);
  EXPECT_EQ(back.bw, f.bw);
  EXPECT_EQ(back.sync, f.sync);
  EXPECT_EQ(back.crc, f.crc);
  EXPECT_EQ(back.snr, f.snr);
  EXPECT_EQ(back.rssi, f.rssi);
  EXPECT_EQ(back.noise, f.noise);
  EXPECT_EQ(back.ldro, f.ldro);
}

TEST(AirFrame, RefusesWhatNoRadioCouldSend) {
  // The large numbers would pass if cut to 32 bits: 5163067296 is 2^32 + 868100000 and 4294967303
  // is 2^32 + 7, so the range must be checked before narrowing. 344 Base64 characters decode to
  // 258 bytes, three over the limit. In "QR==" the bits left over after the one byte are not zero,
  // which no encoder writes.
  const std::pair<std::string, const char *> cases[] = {
      {"not json", "a frame is a JSON object"},
      {R"([1,2])", "a frame is a JSON object"},
      {R"({"data":5})", "Base64 \"data\" string"},
      {R"({"data":"A"})", "not Base64"},
      {R"({"data":"QQ=!"})", "not Base64 as an encoder writes it (QQ==)"},
      {R"({"data":"QR=="})", "not Base64 as an encoder writes it (QQ==)"},
      {R"({"data":"QR"})", "not Base64 as an encoder writes it (QQ==)"},
      {R"({"data":"QQ==","power":14})", "no member \"power\""},
      {std::string(R"({"data":"QQ=="})") + '\0' + "junk", "NUL byte"},
      {R"({"data":")" + std::string(344, 'A') + R"("})", "longer than the 255 bytes"},
      {R"({"data":"QQ==","freq":5163067296})", "\"freq\" must be from 137000000 to 1020000000"},
      {R"({"data":"QQ==","freq":136999999})", "\"freq\" must be from"},
      {R"({"data":"QQ==","sf":4294967303})", "\"sf\" must be from 6 to 12"},
      {R"({"data":"QQ==","sf":7.9})", "\"sf\" must be a whole number"},
      {R"({"data":"QQ==","sf":1e300})", "\"sf\" must be a whole number"},
      {R"({"data":"QQ==","sf":5})", "\"sf\" must be from 6 to 12"},
      {R"({"data":"QQ==","bw":124})", "a bandwidth of the chip"},
      {R"({"data":"QQ==","sync":256})", "\"sync\" must be from 0 to 255"},
      {R"({"data":"QQ==","rssi":2147483647})", "\"rssi\" must be from -157 to 116"},
      {R"({"data":"QQ==","noise":-158})", "\"noise\" must be from -157 to 116"},
      {R"({"data":"QQ==","snr":31.76})", "\"snr\" must be a number from -32 to 31.75"},
      {R"({"data":"QQ==","snr":"9"})", "\"snr\" must be a number"},
      {R"({"data":"QQ==","crc":0})", "\"crc\" must be true or false"},
      {R"({"data":"QQ==","ldro":"on"})", "\"ldro\" must be true or false"},
  };
  for (const auto &[datagram, reason] : cases) {
    sim::Frame frame;
    // No accepted sf can be 99, so finding it unchanged after the refusal shows that the parser
    // did not write to the caller's frame.
    frame.sf = 99;
    std::string why;
    EXPECT_FALSE(parses(datagram, frame, why)) << datagram;
    // The reason need only occur somewhere in the message, so a case may quote just the part that
    // identifies it.
    EXPECT_NE(why.find(reason), std::string::npos) << datagram << ": " << why;
    EXPECT_EQ(frame.sf, 99) << "a refused datagram leaves the frame alone";
  }
}

TEST(AirFrame, TakesTheEdgesOfTheRadiosRange) {
  sim::Frame frame;
  std::string why;
  EXPECT_TRUE(parses(R"({"data":"","freq":137000000,"sf":6,"bw":8,"sync":0,"rssi":-157,)"
                     R"("noise":116,"snr":-32})",
                     frame, why))
      << why;
  // 340 characters are 85 groups of three bytes: exactly 255, the longest payload taken.
  EXPECT_TRUE(parses(R"({"data":")" + std::string(340, 'A') +
                         R"(","freq":1020000000,"sf":12,)"
                         R"("bw":500,"sync":255,"snr":31.75})",
                     frame, why))
      << why;
  EXPECT_EQ(frame.data.size(), 255U);
  // Padding may be left out altogether. The frame still holds the 255 bytes from before, so the
  // comparison also shows that a new payload replaces the old one.
  for (const char *data : {"QQ==", "QQ"}) {
    EXPECT_TRUE(parses(std::string(R"({"data":")") + data + "\"}", frame, why)) << data << why;
    EXPECT_EQ(frame.data, std::vector<uint8_t>{'A'}) << data;
  }
}

TEST(AirFrame, TimeOnAirFollowsTheDatasheetFormula) {
  struct Case {
    size_t bytes;
    int sf;
    double ms;
  };
  // Worked for 13 bytes at SF7 and 125 kHz, where a symbol lasts 1.024 ms: 12.25 preamble symbols,
  // 8 fixed ones and 5 blocks of 5 make 45.25 symbols, or 46.336 ms. At SF12 the empty payload
  // adds no block, leaving 20.25 symbols of 32.768 ms.
  const Case cases[] = {{0, 7, 25.856}, {13, 7, 46.336}, {0, 12, 663.552}, {255, 7, 399.616}};
  for (const Case &c : cases) {
    sim::Frame f;
    f.data.resize(c.bytes);
    f.sf = c.sf;
    EXPECT_NEAR(sim::time_on_air_ms(f), c.ms, 1e-9) << c.bytes << " bytes at SF" << c.sf;
  }
  sim::Frame sf11;
  sf11.sf = 11;
  EXPECT_TRUE(sim::low_data_rate(sf11)) << "end-devices optimise for low data rates from SF11";
  // An explicit false wins over the spreading factor.
  sf11.ldro = false;
  EXPECT_FALSE(sim::low_data_rate(sf11));
}

TEST(AirFrame, ParsesOnlyLoopbackAddresses) {
  // Any 127.x.x.x address will do, and the port may be missing, but a colon must be followed by
  // plain digits from 1 to 65535. Names are refused, even localhost.
  const std::pair<const char *, bool> cases[] = {
      {"127.0.0.1:1681", true}, {"127.9.9.9", true},        {"10.0.0.1:1681", false},
      {"127.0.0.1:0", false},   {"127.0.0.1:65536", false}, {"127.0.0.1:", false},
      {"127.0.0.1:+80", false}, {"localhost:1681", false}};
  for (const auto &[text, ok] : cases) {
    sockaddr_in addr{};
    EXPECT_EQ(sim::parse_loopback(text, 1681, addr), ok) << text;
  }
}

} // namespace
