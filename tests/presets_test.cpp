// Each board the gateway knows by name, end to end: the gateway started with the board's preset
// alone, on the simulated chip of the board's family, which is given no wiring and learns it from
// the gateway's set-up of its pins (the preset's chip select, reset, DIO0 or BUSY and DIO1, and
// its RF switch). It must find its chip, forward a frame to both servers, answer a downlink in
// RX1 on time at the power the board allows, and break none of the chip's rules.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <iterator>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "air.h"
#include "base64.h"
#include "defaults.h"
#include "presets.h"
#include "presetsettings.h"
#include "process.h"
#include "protocol.h"
#include "servers.h"
#include "settings.h"

// A board in a test's output by its name.
void PrintTo(const BoardPreset &preset, std::ostream *os) { *os << preset.name; }

namespace {

using nlohmann::ordered_json;

// Under an emulator (a cross build's) a start late by a tenth of a millisecond measures the
// emulator: a transmission refused as late is then the gateway's reasoned answer, and the moment
// of one sent is not checked.
bool emulated() { return getenv("LORARELAY_TESTS_EMULATED") != nullptr; }

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) {
    v[i] = static_cast<uint8_t>(i * 37 + n);
  }
  return v;
}

std::string base64(const std::vector<uint8_t> &bytes) {
  std::string text(bytes.size() * 4 / 3 + 5, '\0');
  text.resize(static_cast<size_t>(bin_to_b64(bytes.data(), static_cast<int>(bytes.size()),
                                             text.data(), static_cast<int>(text.size()))));
  return text;
}

// The gateway's settings for the board: its preset, and the preset's own values where this
// build configures board settings of its own.
std::vector<std::string> boardsettings(const BoardPreset &board) {
  std::vector<std::string> env = {std::string("LORARELAY_BOARD_PRESET=") + board.name};
  for (const auto &[name, value] : presetoverbuild(board)) {
    env.push_back(name + "=" + value);
  }
  return env;
}

bool rxpk(const Datagram &d) {
  return d.bytes.size() > protocol::AT_KIND && d.bytes[protocol::AT_KIND] == protocol::PUSH_DATA &&
         d.json().find("\"rxpk\"") != std::string::npos;
}

// The next datagram of the kind (a PUSH_DATA: one with an rxpk), the others skipped.
bool nextofkind(Servers &servers, uint8_t kind, Datagram &d) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (servers.next(d, until)) {
    if (d.bytes.size() > protocol::AT_KIND && d.bytes[protocol::AT_KIND] == kind &&
        (kind != protocol::PUSH_DATA || rxpk(d))) {
      return true;
    }
  }
  return false;
}

// The next uplink at each server, the other datagrams skipped: [0] at 127.0.0.1, [1] at 127.0.0.2.
bool uplinks(Servers &servers, std::array<Datagram, 2> &at) {
  std::array<bool, 2> got{};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (Datagram d; !(got[0] && got[1]) && servers.next(d, until);) {
    if (rxpk(d) && (d.to == "127.0.0.1" || d.to == "127.0.0.2")) {
      const size_t server = d.to == "127.0.0.1" ? 0 : 1;
      at.at(server) = d;
      got.at(server) = true;
    }
  }
  return got[0] && got[1];
}

// The gateway says a refused late start at once, or within 5 s in a count: waited up to 6 s.
bool refusedlate(const Process &gw, size_t before) {
  for (int i = 0; i < 60; i++) {
    if (latestarts(gw.err()) > before) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Each test runs on the gateway on the simulated board and on the hardware build's Linux board,
// whose stand-in kernel devices host the same simulated chip.
class Board : public ::testing::TestWithParam<std::tuple<BoardPreset, const char *>> {
protected:
  void SetUp() override {
    ASSERT_TRUE(servers.bound()) << "port 1700 is taken";
    ASSERT_TRUE(radio.bound()) << "port 1682 is taken";
  }
  static const BoardPreset &preset() { return std::get<0>(GetParam()); }
  static std::string program() { return std::get<1>(GetParam()); }

  Servers servers;
  DownlinkListener radio;
  Air air;
};

// The frame's 13 bytes reach both servers as an rxpk; a join accept of 17 bytes asked for one
// second after the uplink's end is transmitted then, at 868.1 MHz and SF7, at 14 dBm or the board's
// lower limit (said once on standard error and in the acknowledgement), and acknowledged with no
// error.
TEST_P(Board, ForwardsAFrameAndAnswersItsDownlinkOnTimeWithinTheChipsRules) {
  const BoardPreset &board = preset();
  const bool sx126x = board.family == Family::sx126x;
  // Every SX126x board runs on the simulated SX1262 at the tests' 868.1 MHz, also meshadv-pi,
  // whose E22-400M30S has an SX1268 that cannot tune it: its wiring is the SX1262's.
  std::vector<std::string> env = boardsettings(board);
  env.insert(env.end(), {"LORARELAY_DOWNLINK=on", "LORARELAY_SIM_RULES=on",
                         std::string("LORARELAY_SIM_CHIP=") + (sx126x ? "sx1262" : "sx1276")});
  // An SX126x has no PA_BOOST or RFO: the setting changes nothing there.
  if (sx126x) {
    env.emplace_back("LORARELAY_PA=rfo");
  }
  Process gw(program(), {}, env);
  Datagram pull;
  ASSERT_TRUE(nextofkind(servers, protocol::PULL_DATA, pull)) << gw.out() << gw.err();

  constexpr int ASKED_DBM = 14;
  const int power = board.powermax > 0 ? std::min(ASKED_DBM, board.powermax) : ASKED_DBM;
  const std::vector<uint8_t> frame = pattern(13);
  const std::string accept = base64(pattern(17));
  // A machine too busy to run the gateway on time makes it refuse to start a transmission late,
  // which it says: the uplink and its answer are tried again, twice at most.
  ordered_json sent;
  uint32_t tmst = 0;
  for (size_t attempt = 0; attempt < 3; attempt++) {
    sim::Frame f;
    f.data = frame;
    air.send(f);
    std::array<Datagram, 2> up;
    ASSERT_TRUE(uplinks(servers, up)) << gw.out() << gw.err();
    for (const Datagram &d : up) {
      SCOPED_TRACE(d.to);
      const ordered_json pkt = ordered_json::parse(d.json())["rxpk"][0];
      EXPECT_EQ(pkt["size"], frame.size());
      EXPECT_EQ(pkt["data"], base64(frame));
    }
    tmst = ordered_json::parse(up[0].json())["rxpk"][0]["tmst"];
    const ordered_json txpk = {{"imme", false},      {"tmst", tmst + 1000000}, {"freq", 868.1},
                               {"rfch", 0},          {"powe", ASKED_DBM},      {"modu", "LORA"},
                               {"datr", "SF7BW125"}, {"codr", "4/5"},          {"ipol", true},
                               {"size", 17},         {"data", accept}};
    ASSERT_TRUE(servers.reply("127.0.0.1", up[0], pullresp(txpk, 0x4000)));
    Datagram ack;
    ASSERT_TRUE(nextofkind(servers, protocol::TX_ACK, ack)) << gw.err();
    // A power the board cannot send is no error: the server is told the power sent instead.
    EXPECT_EQ(ack.json(), power < ASKED_DBM ? R"({"txpk_ack":{"warn":"TX_POWER","value":)" +
                                                  std::to_string(power) + "}}"
                                            : R"({"txpk_ack":{"error":"NONE"}})");
    sent = radio.next(4000);
    if (!sent.is_discarded() || emulated() || !refusedlate(gw, attempt)) {
      break;
    }
  }
  if (!(sent.is_discarded() && emulated() && refusedlate(gw, 0))) {
    ASSERT_FALSE(sent.is_discarded()) << gw.err();
    EXPECT_EQ(sent["data"], accept);
    EXPECT_NEAR(sent["freq"].get<double>(), 868.1e6, 61);
    EXPECT_EQ(sent["sf"], 7);
    EXPECT_EQ(sent["bw"], 125);
    EXPECT_EQ(sent["ipol"], true);
    EXPECT_EQ(sent["power"], power);
    if (!emulated()) {
      const auto error = static_cast<int32_t>(static_cast<uint32_t>(sent["start"].get<uint64_t>()) -
                                              (tmst + 1000000));
      EXPECT_LT(std::abs(error), 3000) << "started " << error << " us from the window";
    }
  }

  EXPECT_EQ(gw.stop(), 0) << gw.err();
  EXPECT_NE(gw.out().find(std::string(sx126x ? "SX1262" : "SX1276") + " detected, starting.\n"),
            std::string::npos)
      << gw.out();
  // The amplifier named as the family's: an SX126x has no PA_BOOST.
  EXPECT_NE(gw.out().find(std::string("transmitting at most 14 dBm through ") +
                          (sx126x ? "the high-power PA" : "PA_BOOST") + ".\n"),
            std::string::npos)
      << gw.out();
  const std::string err = gw.err();
  EXPECT_EQ(occurrences(err, "above the board's limit of "), power < ASKED_DBM ? 1U : 0U) << err;
  EXPECT_EQ(occurrences(err, "lorarelay-sim: rule breaks: none\n"), 1U) << err;
}

INSTANTIATE_TEST_SUITE_P(Presets, Board,
                         ::testing::Combine(::testing::ValuesIn(boardpresets),
                                            ::testing::Values("lorarelay-sim",
                                                              "lorarelay-linuxsim")),
                         [](const auto &info) {
                           std::string name = std::get<0>(info.param).name;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name + (std::string(std::get<1>(info.param)) == "lorarelay-sim"
                                              ? "_SimulatedBoard"
                                              : "_LinuxBoard");
                         });

} // namespace
