// A frame on the virtual air: one UDP datagram holding a JSON object, sent by an end-device (or a
// test) to the simulated radio of lorarelay-sim on a loopback port. Both sides use this module.
//
// {"data":"<Base64>"} with optional "freq" (Hz), "sf", "bw" (kHz), "sync", "crc" (false: the
// payload arrives with a CRC error), "snr" (dB), "rssi" and "noise" (dBm), "ldro" (low-data-rate
// optimisation, default on from SF11 at 125 kHz).
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <string>

#include "sim.h"

namespace sim {

constexpr uint16_t AIR_PORT = 1681;
constexpr const char *AIR_DEFAULT = "127.0.0.1:1681";
// Where the simulated radio sends each frame it has transmitted, once it is off the air.
constexpr const char *DOWNLINK_DEFAULT = "127.0.0.1:1682";
// The longest datagram the simulated radio takes; a longer one is refused, never cut.
constexpr size_t AIR_DATAGRAM_MAX = 4096;

// The datagram for a frame, every member written out.
std::string encode_frame(const Frame &frame);

// Reads a datagram into a frame. A datagram that is not one frame the radio could receive (not
// JSON, a NUL byte, an unknown member, a number that is not an integer or is out of the radio's
// range, a payload that is not Base64 as an encoder writes it, with or without its padding, or is
// longer than 255 bytes) is refused with the reason.
bool parse_frame(const char *datagram, size_t length, Frame &frame, std::string &why);

// Parses "A.B.C.D" or "A.B.C.D:PORT"; only loopback addresses (127.0.0.0/8) are taken, since
// the air and the servers of these programs are on this machine.
bool parse_loopback(const std::string &text, uint16_t default_port, sockaddr_in &addr);

} // namespace sim
