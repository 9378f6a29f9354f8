// The monitor's datagram decoder.

#include "decode.h"

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>
#include <vector>

#include "base64.h"
#include "common.h"
#include "protocol.h"

namespace tools {
namespace {

// The payload's text where all of it is printable ASCII, else "".
std::string printable(const uint8_t *bytes, size_t n) {
  std::string text(reinterpret_cast<const char *>(bytes), n);
  // One byte outside 0x20 to 0x7E, even a newline, hides the whole text. Bytes from 0x80 up fail
  // whether char is signed (negative, below 0x20) or unsigned (above 0x7E).
  const bool shown =
      std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
  return shown ? text : "";
}

// The hex of every "data" member of the rxpk packets in a parsed body, with its text where it is
// text, for a person: 68692e "hi.".
std::vector<std::string> payloads(const nlohmann::json &body, bool withtext) {
  std::vector<std::string> out;
  if (!body.is_object() || !body.contains("rxpk") || !body["rxpk"].is_array()) {
    return out;
  }
  for (const auto &pkt : body["rxpk"]) {
    if (!pkt.is_object() || !pkt.contains("data") || !pkt["data"].is_string()) {
      // A packet without a usable "data" string still gets an entry, so the entries stay in step
      // with the packets of the rxpk array.
      out.emplace_back("?");
      continue;
    }
    const auto text = pkt["data"].get<std::string>();
    // Base64 decodes to fewer bytes than it has characters, so the text's own length is room
    // enough; the extra byte keeps the buffer from being empty when "data" is.
    std::vector<uint8_t> bytes(text.size() + 1);
    const int n = b64_to_bin(text.c_str(), static_cast<int>(text.size()), bytes.data(),
                             static_cast<int>(bytes.size()));
    if (n < 0) {
      out.emplace_back("?");
      continue;
    }
    const std::string shown = withtext ? printable(bytes.data(), static_cast<size_t>(n)) : "";
    out.push_back(hex(bytes.data(), static_cast<size_t>(n)) +
                  (shown.empty() ? "" : " \"" + shown + "\""));
  }
  return out;
}

} // namespace

std::string kindname(uint8_t kind) {
  static const char *const names[] = {"PUSH_DATA", "PUSH_ACK", "PULL_DATA",
                                      "PULL_RESP", "PULL_ACK", "TX_ACK"};
  // The kind byte is the index, so the names must stay in the order of the protocol's numbers; 6
  // and above come out as "kind 6" and so on.
  return kind < std::size(names) ? names[kind] : "kind " + std::to_string(kind);
}

int json_depth(const std::string &text) {
  int depth = 0;
  int deepest = 0;
  bool instring = false;
  for (size_t i = 0; i < text.size(); i++) {
    const char c = text[i];
    if (instring) {
      if (c == '\\') {
        // Steps over the escaped character too, so that \" does not end the string and let
        // brackets inside it count.
        i++;
      } else if (c == '"') {
        instring = false;
      }
    } else if (c == '"') {
      instring = true;
    } else if (c == '[' || c == '{') {
      // For {"rxpk":[{}]} the depth goes 1, 2, 3, and 3 is kept as it falls back to 0.
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      depth--;
    }
  }
  return deepest;
}

std::string show_datagram(const std::string &at, const uint8_t *d, size_t n, bool json) {
  using namespace protocol;
  const bool header = n >= HEADER_LENGTH;
  const std::string text =
      header ? std::string(reinterpret_cast<const char *>(d) + HEADER_LENGTH, n - HEADER_LENGTH)
             : "";
  // The depth is measured before parsing, and text that is too deep gets the same discarded value
  // that parse, with exceptions off, returns for malformed text.
  nlohmann::json body = json_depth(text) > MAX_JSON_DEPTH
                            ? nlohmann::json(nlohmann::json::value_t::discarded)
                            : nlohmann::json::parse(text, nullptr, false);
  const bool parsed = !body.is_discarded();
  const std::vector<std::string> data = parsed ? payloads(body, !json) : std::vector<std::string>{};
  if (json) {
    nlohmann::json line = {{"at", at}, {"length", n}, {"raw", hex(d, n)}};
    if (header) {
      line["version"] = d[AT_VERSION];
      // High byte first: 0xAB then 0xCD gives 0xABCD, 43981 in the JSON.
      line["token"] = d[AT_TOKEN] << 8 | d[AT_TOKEN + 1];
      line["kind"] = d[AT_KIND];
      line["gateway"] = hex(d + AT_GATEWAY, 8);
      line["text"] = text;
      line["body"] = parsed ? body : nlohmann::json(nullptr);
      line["data"] = data;
    }
    // By default dump throws on invalid UTF-8, which a datagram's text may hold; here such bytes
    // are replaced, and "raw" still has them exactly.
    return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  }
  if (!header) {
    return at + ": " + std::to_string(n) + " bytes, too short for a header: " + hex(d, n) + "\n";
  }
  char head[256];
  snprintf(head, sizeof head, "%s: %s, version %u, token 0x%02x%02x, gateway %s, %zu bytes\n",
           at.c_str(), kindname(d[AT_KIND]).c_str(), d[AT_VERSION], d[AT_TOKEN], d[AT_TOKEN + 1],
           hex(d + AT_GATEWAY, 8).c_str(), n);
  // The text is joined on outside the fixed buffer, so a long one is not cut.
  std::string out = head + (text.empty() ? "" : "  " + text + "\n");
  for (const auto &h : data) {
    out += "  data: " + h + "\n";
  }
  return out;
}

} // namespace tools
