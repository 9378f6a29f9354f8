// Encoding and strict parsing of the virtual air's frames.

#include "airframe.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base64.h"
#include "physics.h"

namespace sim {
namespace {

constexpr size_t MAX_PAYLOAD = 255;
// Base64 of 255 bytes: 340 characters.
constexpr size_t MAX_DATA_TEXT = 340;

using nlohmann::json;

// An optional integer member within [low, high], read into the frame's field; false with the
// reason when it is there but no such number.
template <typename T>
bool integer(const json &j, const char *key, int64_t low, int64_t high, T &into, std::string &why) {
  if (!j.contains(key)) {
    return true;
  }
  const json &v = j.at(key);
  if (!v.is_number_integer()) {
    why = std::string("\"") + key + "\" must be a whole number";
    return false;
  }
  // An unsigned value above the range may not fit an int64_t; it is refused as it is.
  const bool huge = v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(high);
  const int64_t value = huge ? high : v.get<int64_t>();
  if (huge || value < low || value > high) {
    why = std::string("\"") + key + "\" must be from " + std::to_string(low) + " to " +
          std::to_string(high);
    return false;
  }
  into = static_cast<T>(value);
  return true;
}

// The SX1276's bandwidths; the SX1272 has the last three.
bool chipbandwidth(int64_t khz) {
  return std::any_of(SX1276_BANDWIDTHS_KHZ.begin(), SX1276_BANDWIDTHS_KHZ.end(),
                     [khz](int b) { return b == khz; });
}

} // namespace

std::string encode_frame(const Frame &frame) {
  char text[MAX_DATA_TEXT + 4];
  uint8_t bytes[MAX_PAYLOAD] = {};
  const size_t n = std::min(frame.data.size(), MAX_PAYLOAD);
  std::copy(frame.data.begin(), frame.data.begin() + static_cast<long>(n), bytes);
  bin_to_b64(bytes, static_cast<int>(n), text, sizeof text);
  json j = {{"data", text},     {"freq", frame.freq}, {"sf", frame.sf},
            {"bw", frame.bw},   {"sync", frame.sync}, {"crc", frame.crc},
            {"snr", frame.snr}, {"rssi", frame.rssi}, {"noise", frame.noise}};
  if (frame.ldro) {
    j["ldro"] = *frame.ldro;
  }
  return j.dump();
}

bool parse_frame(const char *datagram, size_t length, Frame &frame, std::string &why) {
  if (memchr(datagram, 0, length) != nullptr) {
    why = "the datagram holds a NUL byte";
    return false;
  }
  const json j = json::parse(datagram, datagram + length, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    why = "a frame is a JSON object";
    return false;
  }
  for (const auto &item : j.items()) {
    static const char *const known[] = {"data", "freq", "sf",   "bw",    "sync",
                                        "crc",  "snr",  "rssi", "noise", "ldro"};
    if (std::none_of(std::begin(known), std::end(known),
                     [&](const char *k) { return item.key() == k; })) {
      why = "a frame has no member \"" + item.key() + "\"";
      return false;
    }
  }
  if (!j.contains("data") || !j["data"].is_string()) {
    why = "a frame has a Base64 \"data\" string";
    return false;
  }
  const auto &text = j["data"].get_ref<const std::string &>();
  if (text.size() > MAX_DATA_TEXT + 4) {
    why = "\"data\" is longer than the 255 bytes a LoRa payload holds";
    return false;
  }
  Frame f;
  f.data.resize(text.size() + 1); // never empty, so the decoder never sees a null pointer
  const int n = b64_to_bin(text.c_str(), static_cast<int>(text.size()), f.data.data(),
                           static_cast<int>(f.data.size()));
  if (n < 0) {
    why = "\"data\" is not Base64";
    return false;
  }
  if (static_cast<size_t>(n) > MAX_PAYLOAD) {
    why = "\"data\" is longer than the 255 bytes a LoRa payload holds";
    return false;
  }
  f.data.resize(static_cast<size_t>(n));
  // The decoder passes over what follows a pad and the unused low bits of the last character, so
  // "QQ=!" and "QR==" would pass for "QQ==": only the text the bytes encode to, with or without
  // its padding, is taken.
  char canonical[MAX_DATA_TEXT + 1];
  const int padded = bin_to_b64(f.data.data(), n, canonical, sizeof canonical);
  const std::string unpadded(
      canonical, static_cast<size_t>(padded - std::count(canonical, canonical + padded, '=')));
  if (text != canonical && text != unpadded) {
    why = "\"data\" is not Base64 as an encoder writes it (" + std::string(canonical) + ")";
    return false;
  }

  // What the radio can have: the chips tune 137 to 1020 MHz, spread 6 to 12, take a sync byte,
  // and show the RSSI either chip's register can; the SNR register spans -32 to 31.75 dB.
  if (!integer(j, "freq", 137000000, 1020000000, f.freq, why) ||
      !integer(j, "sf", 6, 12, f.sf, why) || !integer(j, "bw", 1, 500, f.bw, why) ||
      !integer(j, "sync", 0, 255, f.sync, why) ||
      !integer(j, "rssi", RSSI_LOWEST, RSSI_HIGHEST, f.rssi, why) ||
      !integer(j, "noise", RSSI_LOWEST, RSSI_HIGHEST, f.noise, why)) {
    return false;
  }
  if (!chipbandwidth(f.bw)) {
    why = "\"bw\" must be a bandwidth of the chip: 8, 10, 16, 21, 31, 42, 63, 125, 250 or 500";
    return false;
  }
  if (j.contains("snr")) {
    const json &snr = j["snr"];
    if (!snr.is_number() || !std::isfinite(snr.get<double>()) || snr.get<double>() < -32 ||
        snr.get<double>() > 31.75) {
      why = "\"snr\" must be a number from -32 to 31.75";
      return false;
    }
    f.snr = snr.get<double>();
  }
  for (const char *key : {"crc", "ldro"}) {
    if (j.contains(key) && !j[key].is_boolean()) {
      why = std::string("\"") + key + "\" must be true or false";
      return false;
    }
  }
  if (j.contains("crc")) {
    f.crc = j["crc"].get<bool>();
  }
  if (j.contains("ldro")) {
    f.ldro = j["ldro"].get<bool>();
  }
  frame = std::move(f);
  return true;
}

bool parse_loopback(const std::string &text, uint16_t default_port, sockaddr_in &addr) {
  const size_t colon = text.rfind(':');
  const std::string host = colon == std::string::npos ? text : text.substr(0, colon);
  unsigned long port = default_port;
  if (colon != std::string::npos) {
    const std::string digits = text.substr(colon + 1);
    if (digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    port = std::stoul(digits);
    if (port == 0 || port > 65535) {
      return false;
    }
  }
  addr = sockaddr_in{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return inet_aton(host.c_str(), &addr.sin_addr) != 0 && (ntohl(addr.sin_addr.s_addr) >> 24) == 127;
}

} // namespace sim
