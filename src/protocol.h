// The upstream protocol between the gateway and its network servers: every datagram starts with a
// version byte, a two-byte token and a kind; the gateway's datagrams then carry its 8-byte
// identifier and a JSON text. Shared by the gateway, the monitor and the tests.
#pragma once

#include <cstddef>
#include <cstdint>

namespace protocol {

constexpr uint8_t VERSION = 1;
// With downlink on, every datagram is of the protocol's version 2, which has the downlink kinds.
constexpr uint8_t VERSION_DOWNLINK = 2;
constexpr uint16_t PORT = 1700;

// The kind, byte 3.
constexpr uint8_t PUSH_DATA = 0; // gateway -> server: rxpk or stat
constexpr uint8_t PUSH_ACK = 1;  // server -> gateway: the token of a PUSH_DATA
constexpr uint8_t PULL_DATA = 2; // gateway -> server: keeps the downlink path open
constexpr uint8_t PULL_RESP = 3; // server -> gateway: a txpk to transmit
constexpr uint8_t PULL_ACK = 4;  // server -> gateway: the token of a PULL_DATA
constexpr uint8_t TX_ACK = 5;    // gateway -> server: a PULL_RESP's token and its outcome

// Byte offsets of the header.
constexpr size_t AT_VERSION = 0;
constexpr size_t AT_TOKEN = 1; // two bytes
constexpr size_t AT_KIND = 3;
constexpr size_t AT_GATEWAY = 4; // eight bytes
// Where a PUSH_DATA's JSON text begins.
constexpr size_t HEADER_LENGTH = 12;
// What a server's datagram begins with: version, token and kind; a PULL_RESP's JSON text follows.
constexpr size_t SERVER_HEADER_LENGTH = 4;
// A PUSH_ACK or PULL_ACK is that alone.
constexpr size_t ACK_LENGTH = SERVER_HEADER_LENGTH;

} // namespace protocol
