// The transmission a network server asks for: the "txpk" object of a PULL_RESP, parsed strictly
// for the members the gateway uses, every other member accepted and skipped. No heap: the parser
// works in place on a copy of the datagram on its stack and writes into a Txpk.
#pragma once

#include <cstddef>
#include <cstdint>

struct Txpk {
  bool imme = false; // send at once (class C) instead of at tmst
  uint32_t tmst = 0; // the gateway's microsecond counter at which to start
  uint32_t freq = 0; // Hz
  int powe = 0;      // dBm asked for
  int sf = 7;        // 7 to 12
  int bw = 125;      // kHz: 125, 250 or 500
  int cr = 5;        // coding rate 4/cr, cr 5 to 8
  bool ipol = false; // inverted I/Q, as downlinks to LoRaWAN devices are sent
  unsigned prea = 8; // preamble symbols
  bool crc = true;   // false: sent without a payload CRC ("ncrc":true)
  uint8_t data[255] = {};
  unsigned size = 0;
};

// What a PULL_RESP asked for that the gateway cannot do, beside what does not parse.
enum class TxpkFault {
  none,
  malformed,    // not a txpk the protocol describes: the text says what
  gps_unlocked, // a class B time ("tmms"): the gateway has no GPS time
};

// Parses the JSON of a PULL_RESP ({"txpk":{...}}). On a fault, why points to a constant text
// saying what is wrong with it.
TxpkFault parsetxpk(const char *json, size_t length, Txpk &out, const char *&why);
