// How the monitor shows one datagram: its header, its JSON and the payloads of its rxpk packets,
// as text for a person or as one JSON line for scripts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tools {

// Deeper JSON than this is shown as malformed: no gateway sends it, and walking it would take
// a stack frame per level.
constexpr int MAX_JSON_DEPTH = 64;

// The nesting depth of a JSON text's arrays and objects (strings skipped).
int json_depth(const std::string &text);

// The protocol's name of a datagram's kind (PUSH_DATA, PULL_DATA ...), or "kind N" for another.
std::string kindname(uint8_t kind);

// One datagram as the monitor shows it: for a person its kind by name, its header, its JSON and
// each payload's hex with its text where it is printable; for scripts one JSON line.
std::string show_datagram(const std::string &at, const uint8_t *d, size_t n, bool json);

} // namespace tools
