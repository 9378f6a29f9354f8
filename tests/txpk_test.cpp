// The PULL_RESP reader: what servers send is taken, members the gateway does not use are
// skipped whatever their value, and anything else is refused with what is wrong.

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "txpk.h"

namespace {

// A join accept for RX1 as ChirpStack's bridge sends it, members in its order.
const std::string rx1 = R"({"txpk":{"imme":false,"tmst":3512348611,"freq":868.1,"rfch":0,)"
                        R"("powe":14,"ant":0,"brd":0,"modu":"LORA","datr":"SF7BW125",)"
                        R"("codr":"4/5","ipol":true,"size":17,"data":"IHsGDjPaXJBc4hE3fZWgA+8="}})";

// Hands the reader the text as pointer and length and returns its fault. The reason comes back
// through why only when a caller passes one, so tests that look at the result alone can leave it
// out.
TxpkFault parse(const std::string &json, Txpk &t, std::string *why = nullptr) {
  // Starts as null so that a reader that gives no reason can be told from one that does. Null
  // becomes an empty string below, because building a std::string from a null pointer is
  // undefined.
  const char *said = nullptr;
  const TxpkFault fault = parsetxpk(json.data(), json.size(), t, said);
  if (why != nullptr) {
    *why = said != nullptr ? said : "";
  }
  return fault;
}

// Takes json by value, so rx1 stays as it is and each case starts from the same text. Only the
// first match is replaced: from has to be long enough to hit the intended member first.
std::string with(std::string json, const std::string &from, const std::string &to) {
  const size_t at = json.find(from);
  // An EXPECT, since an ASSERT cannot be used in a function that returns a value. If from is not
  // found, replace then throws std::out_of_range, so a mistyped row cannot pass as an unchanged
  // rx1.
  EXPECT_NE(at, std::string::npos) << from;
  return json.replace(at, from.size(), to);
}

TEST(Txpk, ReadsWhatServersSend) {
  Txpk t;
  ASSERT_EQ(parse(rx1, t), TxpkFault::none);
  EXPECT_FALSE(t.imme);
  // Above 2147483647, so the value would not survive a signed 32-bit counter.
  EXPECT_EQ(t.tmst, 3512348611U);
  // MHz become whole Hz. 868.1 has no exact binary form, so this equality also checks that the
  // conversion does not end 1 Hz off.
  EXPECT_EQ(t.freq, 868100000U);
  EXPECT_EQ(t.powe, 14);
  EXPECT_EQ(t.sf, 7);
  EXPECT_EQ(t.bw, 125);
  // Only the denominator of "4/5" is kept.
  EXPECT_EQ(t.cr, 5);
  EXPECT_TRUE(t.ipol);
  EXPECT_EQ(t.prea, 8U) << "the default preamble";
  EXPECT_TRUE(t.crc) << "no \"ncrc\": with a CRC";
  // 24 Base64 characters are 6 groups of 3 bytes, less one for the single "=": 17. An ASSERT,
  // because the next lines index up to byte 16.
  ASSERT_EQ(t.size, 17U);
  // The first and last bytes show that decoding starts and ends in the right place: "IH" is 8 and
  // 7, giving 8 * 4 + 0 = 0x20, and the closing "A+8=" gives 0x03, 0xEF.
  EXPECT_EQ(t.data[0], 0x20);
  EXPECT_EQ(t.data[16], 0xEF);

  // One edit of rx1 and what must hold after it. The lambdas capture nothing, so they convert to
  // plain function pointers and can judge only the Txpk they are given.
  struct Case {
    const char *what, *from, *to;
    void (*check)(const Txpk &);
  };
  const Case cases[] = {
      {"class C", R"("imme":false,"tmst":3512348611)", R"("imme":true)",
       [](const Txpk &c) { EXPECT_TRUE(c.imme); }},
      {"RX2 at SF12", "SF7BW125", "SF12BW125", [](const Txpk &c) { EXPECT_EQ(c.sf, 12); }},
      {"500 kHz", "SF7BW125", "SF8BW500", [](const Txpk &c) { EXPECT_EQ(c.bw, 500); }},
      {"no CRC", R"("ipol":true)", R"("ipol":true,"ncrc":true)",
       [](const Txpk &c) { EXPECT_FALSE(c.crc); }},
      {"a preamble of its own", R"("ipol":true)", R"("ipol":true,"prea":12)",
       [](const Txpk &c) { EXPECT_EQ(c.prea, 12U); }},
      {"4/8", "4/5", "4/8", [](const Txpk &c) { EXPECT_EQ(c.cr, 8); }},
      {"869.525 MHz", "868.1", "869.525", [](const Txpk &c) { EXPECT_EQ(c.freq, 869525000U); }},
      {"the frequency with an exponent", "868.1", "8.681e2",
       [](const Txpk &c) { EXPECT_EQ(c.freq, 868100000U); }},
      {"Base64 without padding", R"("IHsGDjPaXJBc4hE3fZWgA+8=")", R"("IHsGDjPaXJBc4hE3fZWgA+8")",
       [](const Txpk &c) { EXPECT_EQ(c.size, 17U); }},
      {"an escaped slash", R"("size":17,"data":"IHsGDjPaXJBc4hE3fZWgA+8=")",
       R"("size":4,"data":"AQID\/w==")",
       [](const Txpk &c) {
         // "\/" is JSON's other spelling of "/", so the escape must be undone before Base64 is
         // decoded: "AQID" gives 1, 2, 3 and "/w==" gives 0xFF.
         EXPECT_EQ(c.size, 4U);
         EXPECT_EQ(c.data[3], 0xFF);
       }},
      {"blanks everywhere", R"("powe":14,)", " \"powe\" :\t14 ,\r\n",
       [](const Txpk &c) { EXPECT_EQ(c.powe, 14); }},
      {"members it does not use, of every kind", R"("ant":0,"brd":0,)",
       R"("ant":0,"brd":[1,{"x":[null,true,-1.5e3,"\u00e9\n"]}],"fdev":null,"a very long name of a member":{},)",
       [](const Txpk &c) { EXPECT_EQ(c.sf, 7); }},
      {"an empty payload", R"("size":17,"data":"IHsGDjPaXJBc4hE3fZWgA+8=")",
       R"("size":0,"data":"")", [](const Txpk &c) { EXPECT_EQ(c.size, 0U); }},
      {"tmst at its largest", "3512348611", "4294967295",
       [](const Txpk &c) { EXPECT_EQ(c.tmst, 4294967295U); }},
      {"a member it does not use nested as deep as it may be", R"("ant":0)",
       R"("ant":[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]])", [](const Txpk &c) { EXPECT_EQ(c.sf, 7); }},
  };
  for (const Case &c : cases) {
    std::string why;
    // Stops at the first refusal, as check would otherwise read fields that this parse did not
    // fill in.
    ASSERT_EQ(parse(with(rx1, c.from, c.to), t, &why), TxpkFault::none) << c.what << ": " << why;
    c.check(t);
  }
  // Leaves out imme, rfch and ipol as well, so it also shows that a transmission with a tmst is
  // accepted without them.
  std::string full = R"({"txpk":{"tmst":1,"freq":868.1,"powe":14,"modu":"LORA","datr":"SF7BW125",)"
                     R"("codr":"4/5","size":255,"data":")";
  // 340 characters without padding are 85 groups of 3 bytes, exactly 255; each "A" is six zero
  // bits, so the payload is all zeros.
  full += std::string(340, 'A') + R"("}})";
  ASSERT_EQ(parse(full, t), TxpkFault::none) << "255 bytes, the most a LoRa packet holds";
  EXPECT_EQ(t.size, 255U);
  // Around the object, members other than txpk are skipped as well.
  ASSERT_EQ(parse(R"({"other":[1,2],)" + rx1.substr(1), t), TxpkFault::none);
}

// Each row spoils one thing in an otherwise valid rx1, so the refusal can be put down to that
// change. The reason is checked too, since a refusal for some other cause would prove nothing
// about the rule in question.
TEST(Txpk, RefusesWhatIsNoTransmissionAndSaysWhy) {
  struct Case {
    // The last member is a fragment to be found in the reason, not its full wording, so messages
    // can be reworded as long as the key word stays.
    const char *what, *from, *to, *why;
  };
  // Several rows sit just past a limit: 4294967296 is one more than 32 bits hold, and size 256 one
  // more than a packet's 255. "IHsGD" leaves one character over after a full group, 6 bits, too
  // few for a byte. 17.0 is refused although it equals 17, because size must be written without a
  // fraction.
  const Case cases[] = {
      {"FSK", R"("modu":"LORA","datr":"SF7BW125")", R"("modu":"FSK","datr":50000)", "FSK"},
      {"an FSK bit rate with LORA", R"("datr":"SF7BW125")", R"("datr":50000)", "FSK bit rate"},
      {"another modulation", "LORA", "LORA2", "neither LORA nor FSK"},
      {"SF6", "SF7BW125", "SF6BW125", "datr"},
      {"SF13", "SF7BW125", "SF13BW125", "datr"},
      {"62.5 kHz", "SF7BW125", "SF7BW62", "datr"},
      {"a leading zero in datr", "SF7BW125", "SF07BW125", "datr"},
      {"datr with a tail", "SF7BW125", "SF7BW125x", "datr"},
      {"4/4", "4/5", "4/4", "codr"},
      {"4/9", "4/5", "4/9", "codr"},
      {"size not the payload's", R"("size":17)", R"("size":16)", "size"},
      {"size above 255", R"("size":17)", R"("size":256)", "range"},
      {"a fractional size", R"("size":17)", R"("size":17.0)", "whole number"},
      {"a negative tmst", "3512348611", "-1", "range"},
      {"tmst beyond 32 bits", "3512348611", "4294967296", "range"},
      {"a leading zero", "3512348611", "03512348611", "JSON"},
      {"no tmst and no imme", R"("imme":false,"tmst":3512348611,)", "", "when to send"},
      {"imme false without tmst", R"("tmst":3512348611,)", "", "when to send"},
      {"another radio chain", R"("rfch":0)", R"("rfch":1)", "rfch"},
      {"a member twice", R"("powe":14)", R"("powe":14,"powe":20)", "twice"},
      {"no freq", R"("freq":868.1,)", "", "missing"},
      {"no data", R"(,"data":"IHsGDjPaXJBc4hE3fZWgA+8=")", "", "missing"},
      {"a character outside Base64", "IHsGDjPaXJBc", "IHsGDjPa!JBc", "Base64"},
      {"Base64 that cannot end so", R"("IHsGDjPaXJBc4hE3fZWgA+8=")", R"("IHsGD")", "Base64"},
      {"padding where none belongs", R"("IHsGDjPaXJBc4hE3fZWgA+8=")",
       R"("IHsGDjPaXJBc4hE3fZWgA+8==")", "Base64"},
      {"a string for a number", R"("powe":14)", R"("powe":"14")", "number"},
      {"a number for a bool", R"("ipol":true)", R"("ipol":1)", "true or false"},
      {"a control character", "LORA", "LO\x01RA", "control character"},
      {"an escaped NUL", "LORA", "LO\\u0000RA", "NUL"},
      {"an unknown escape", R"("ant":0)", R"("ant":"\q")", "escape"},
      {"not closed", "}}", "}", "closed"},
      {"something after it", "}}", "}} x", "follows"},
      {"a trailing comma", R"("size":17,)", R"("size":17,,)", "a string was expected"},
      {"nested one level deeper", R"("ant":0)", R"("ant":[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]])",
       "nested too deep"},
      {"half a character in a member it does not use", R"("ant":0)", R"("ant":"\ud800")",
       "half of a character"},
      {"a number beyond a double", R"("ant":0)", R"("ant":1e400)", "too large"},
  };
  for (const Case &c : cases) {
    Txpk t;
    std::string why;
    // EXPECT rather than ASSERT, so one wrong row does not hide the results of the rest.
    EXPECT_EQ(parse(with(rx1, c.from, c.to), t, &why), TxpkFault::malformed) << c.what;
    EXPECT_NE(why.find(c.why), std::string::npos) << c.what << ": " << why;
  }
  // Whole texts that are not edits of rx1: nothing at all, the wrong type at the top or under
  // txpk, text that breaks off inside a name or right after it, a second object after the first,
  // and nesting far too deep both at the top and inside a skipped member.
  const std::vector<std::string> others = {"",
                                           "null",
                                           "[]",
                                           "{}",
                                           R"({"txpk":[]})",
                                           R"({"txpk":{}})",
                                           "{\"",
                                           R"({"txpk":{"a")",
                                           R"({"txpk":1})",
                                           "{}{}",
                                           std::string(40, '[') + std::string(40, ']'),
                                           R"({"x":)" + std::string(30, '[') +
                                               std::string(30, ']') + "}"};
  for (const std::string &json : others) {
    Txpk t;
    std::string why;
    EXPECT_EQ(parse(json, t, &why), TxpkFault::malformed) << json;
    // parse turns a null reason into an empty string, so this catches both a missing reason and a
    // blank one.
    EXPECT_FALSE(why.empty()) << json;
  }
}

// With tmms in place of tmst the request does say when to send, so it gets a fault of its own
// instead of the malformed that a text with neither gets.
TEST(Txpk, AClassBTimeIsGpsUnlocked) {
  Txpk t;
  std::string why;
  EXPECT_EQ(parse(with(rx1, R"("tmst":3512348611)", R"("tmms":1234567890)"), t, &why),
            TxpkFault::gps_unlocked);
  EXPECT_NE(why.find("GPS"), std::string::npos) << why;
}

} // namespace
