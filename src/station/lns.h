// The messages of the LNS protocol (LoRa Basics Station's link to its network server): what the
// server sends, read with a JSON library into fixed structures, and what the gateway sends,
// written into a caller's buffer. Nothing here touches the network or the radio.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "statelist.h"

namespace lns {

constexpr size_t MAX_DRS = 16;
constexpr size_t MAX_CHANNELS = 16;
constexpr size_t MAX_PDU = 255;

// One row of router_config's "DRs": the spreading factor (0 for FSK or an unused row), the
// bandwidth in kHz and whether the rate is for downlinks only.
struct DataRate {
  int sf = 0;
  int bw = 0;
  bool dnonly = false;
};

struct RouterConfig {
  char region[24] = {};
  std::array<DataRate, MAX_DRS> drs{};
  size_t ndrs = 0;
  uint32_t freqlow = 0; // "freq_range", Hz; 0 when not given
  uint32_t freqhigh = 0;
  bool hasmaxeirp = false; // "max_eirp", dBm: the most any transmission may radiate
  double maxeirp = 0;
  // The uplink channels: each enabled multi-SF channel of sx1301_conf (its radio's frequency plus
  // its IF offset) and each of "upchannels".
  std::array<uint32_t, MAX_CHANNELS> channels{};
  size_t nchannels = 0;
  bool morechannels = false; // the plan had more than MAX_CHANNELS
};

// A downlink: dC 0 class A (RX1, then RX2), 1 class B, 2 class C (RX2's parameters at once).
struct Dnmsg {
  int dc = 0;
  int64_t diid = 0;
  int64_t seqno = 0;
  char deveui[24] = {};
  int64_t rctx = 0;
  int64_t xtime = 0;
  int rxdelay = 1;
  bool hasrx1 = false;
  int rx1dr = 0;
  uint32_t rx1freq = 0;
  bool hasrx2 = false;
  int rx2dr = 0;
  uint32_t rx2freq = 0;
  std::array<uint8_t, MAX_PDU> pdu{};
  size_t size = 0;
};

// A timesync: the server's answer to the gateway's request (txtime and gpstime), or its own
// (xtime and gpstime).
struct Timesync {
  bool hastxtime = false;
  int64_t txtime = 0;
  bool hasxtime = false;
  int64_t xtime = 0;
  int64_t gpstime = 0;
};

enum class Kind { malformed, unknown, router_config, dnmsg, timesync, getxtime, runcmd, rmtsh };

struct Message {
  Kind kind = Kind::malformed;
  char msgtype[24] = {};     // as the server wrote it, cut to fit
  const char *why = nullptr; // for malformed: what is wrong, a constant text
  double muxtime = 0;        // its "MuxTime", the server's clock as it sent it; 0 where none
  RouterConfig config;
  Dnmsg dn;
  Timesync ts;
};

// Reads one text message of the server's connection. The kind says which part of out is set.
Kind parsemessage(const char *json, size_t length, Message &out);

// The answer to router-info: true with the muxs URI, or false with the server's "error" text (or
// why the answer is not one) in error.
bool parserouterinfo(const char *json, size_t length, char *uri, size_t uriroom, char *error,
                     size_t errorroom);

// A received frame as the radio gave it.
struct Uplink {
  std::array<uint8_t, 255> frame{};
  uint8_t size = 0;
  int64_t xtime = 0;
  double rxtime = 0; // UTC seconds
  int rssi = 0;
  double snr = 0;
};

// What writeuplink() made of a frame.
enum class Framing { updf, jreq, rejoin, propdf, notuplink };

// Writes the uplink message of the frame (updf, jreq, rejoin or propdf, from its LoRaWAN header)
// with the data rate's index dr, the channel's frequency and RefTime (the server's clock now, as
// the gateway reckons it); the length, or -1 for a frame that is no uplink (empty, or of a
// downlink's type), or that does not fit.
int writeuplink(char *out, size_t room, const Uplink &up, int dr, uint32_t freq, Framing &framing,
                double reftime = 0);

// The router id: the 8-byte gateway identifier as a dashed EUI ("B8-27-EB-FF-FF-12-34-56").
void routerid(const uint8_t *id, char (&out)[24]);

// The index of the uplink data rate sf/bw in the configuration's table, or -1.
int datarate(const RouterConfig &config, int sf, int bw);

} // namespace lns

// What the readers keep (their allocators' memory), for the tests' state lists; empty in a build
// without the client.
std::vector<StateVariable> lnsstate();
