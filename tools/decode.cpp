// The monitor's datagram decoder.

#include "decode.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "base64.h"
#include "common.h"

namespace tools {
namespace {

// The hex of every "data" member of the rxpk packets in a parsed body.
std::vector<std::string> payloads(const nlohmann::json &body) {
  std::vector<std::string> out;
  if (!body.is_object() || !body.contains("rxpk") || !body["rxpk"].is_array()) {
    return out;
  }
  for (const auto &pkt : body["rxpk"]) {
    if (!pkt.is_object() || !pkt.contains("data") || !pkt["data"].is_string()) {
      out.emplace_back("?");
      continue;
    }
    const auto text = pkt["data"].get<std::string>();
    std::vector<uint8_t> bytes(text.size() + 1);
    const int n = b64_to_bin(text.c_str(), static_cast<int>(text.size()), bytes.data(),
                             static_cast<int>(bytes.size()));
    out.push_back(n < 0 ? "?" : hex(bytes.data(), static_cast<size_t>(n)));
  }
  return out;
}

} // namespace

int json_depth(const std::string &text) {
  int depth = 0;
  int deepest = 0;
  bool instring = false;
  for (size_t i = 0; i < text.size(); i++) {
    const char c = text[i];
    if (instring) {
      if (c == '\\') {
        i++;
      } else if (c == '"') {
        instring = false;
      }
    } else if (c == '"') {
      instring = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      depth--;
    }
  }
  return deepest;
}

std::string show_datagram(const std::string &at, const uint8_t *d, size_t n, bool json) {
  const bool header = n >= 12;
  const std::string text =
      header ? std::string(reinterpret_cast<const char *>(d) + 12, n - 12) : "";
  nlohmann::json body = json_depth(text) > MAX_JSON_DEPTH
                            ? nlohmann::json(nlohmann::json::value_t::discarded)
                            : nlohmann::json::parse(text, nullptr, false);
  const bool parsed = !body.is_discarded();
  const std::vector<std::string> data = parsed ? payloads(body) : std::vector<std::string>{};
  if (json) {
    nlohmann::json line = {{"at", at}, {"length", n}, {"raw", hex(d, n)}};
    if (header) {
      line["version"] = d[0];
      line["token"] = d[1] << 8 | d[2];
      line["kind"] = d[3];
      line["gateway"] = hex(d + 4, 8);
      line["text"] = text;
      line["body"] = parsed ? body : nlohmann::json(nullptr);
      line["data"] = data;
    }
    return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  }
  if (!header) {
    return at + ": " + std::to_string(n) + " bytes, too short for a header: " + hex(d, n) + "\n";
  }
  char head[256];
  snprintf(head, sizeof head, "%s: version %u, token 0x%02x%02x, kind %u, gateway %s, %zu bytes\n",
           at.c_str(), d[0], d[1], d[2], d[3], hex(d + 4, 8).c_str(), n);
  std::string out = head + ("  " + text + "\n");
  for (const auto &h : data) {
    out += "  data: " + h + "\n";
  }
  return out;
}

} // namespace tools
