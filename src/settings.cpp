// The rules of the gateway's settings, written once: the build's configure step runs them on its
// values and the gateway on the environment's at start-up, so both refuse the same values.

#include "settings.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

const std::array<Setting, 19> settingslist = {{
    {"LORARELAY_SERVER1", "first network server: IPv4 dotted quad or host name"},
    {"LORARELAY_SERVER2", "second network server: IPv4 dotted quad or host name"},
    {"LORARELAY_PORT", "UDP port of both servers"},
    {"LORARELAY_FREQ", "receive frequency in Hz"},
    {"LORARELAY_SF", "LoRa spreading factor, 7 to 12"},
    {"LORARELAY_IFACE", "interface whose hardware address makes the gateway identifier"},
    {"LORARELAY_LAT", "latitude in the status report, decimal degrees"},
    {"LORARELAY_LON", "longitude in the status report, decimal degrees"},
    {"LORARELAY_ALT", "altitude in the status report, metres"},
    {"LORARELAY_PLATFORM", "platform text of the status report"},
    {"LORARELAY_EMAIL", "contact e-mail of the status report"},
    {"LORARELAY_DESCRIPTION", "description text of the status report"},
    {"LORARELAY_PIN_SS", "wiringPi pin of the transceiver's chip select"},
    {"LORARELAY_PIN_DIO0", "wiringPi pin wired to the transceiver's DIO0"},
    {"LORARELAY_PIN_RST", "wiringPi pin wired to the transceiver's reset"},
    {"LORARELAY_DOWNLINK", "off: listen and forward only; on: also transmit what the servers send"},
    {"LORARELAY_KEEPALIVE", "seconds between the PULL_DATA datagrams that keep downlink open"},
    {"LORARELAY_TX_POWER_MAX", "the highest power the gateway transmits at, dBm"},
    {"LORARELAY_PA", "the transceiver's output the module wires to the antenna: boost or rfo"},
}};

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }
bool letterordigit(char c) { return digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Digits with no leading zero: C++ would read "010" as octal, and servers differ on "01700".
bool plaindigits(const std::string &v, size_t from, size_t to) {
  if (from >= to || (v[from] == '0' && to - from > 1)) {
    return false;
  }
  for (size_t i = from; i < to; i++) {
    if (!digit(v[i])) {
      return false;
    }
  }
  return true;
}

// A whole number from low to high; "-0" is not one.
bool wholenumber(const std::string &v, int64_t low, int64_t high) {
  const size_t from = !v.empty() && v[0] == '-' ? 1 : 0;
  if (!plaindigits(v, from, v.size()) || v == "-0" || v.size() - from > 12) {
    return false;
  }
  const int64_t n = strtoll(v.c_str(), nullptr, 10);
  return n >= low && n <= high;
}

std::string wholerule(int64_t low, int64_t high) {
  return "must be a whole number from " + std::to_string(low) + " to " + std::to_string(high) +
         " without leading zeros";
}

std::string integer(const std::string &v, int64_t low, int64_t high) {
  return wholenumber(v, low, high) ? "" : wholerule(low, high);
}

std::string decimal(const std::string &v, double low, double high, const char *range) {
  const size_t from = !v.empty() && v[0] == '-' ? 1 : 0;
  const size_t point = v.find('.');
  const size_t whole = point == std::string::npos ? v.size() : point;
  const bool form =
      plaindigits(v, from, whole) &&
      (point == std::string::npos ||
       (point + 1 < v.size() && v.find_first_not_of("0123456789", point + 1) == std::string::npos));
  if (form) {
    const double d = strtod(v.c_str(), nullptr);
    if (d >= low && d <= high) {
      return "";
    }
  }
  return std::string("must be a decimal number from ") + range +
         " without leading zeros, such as 52.37";
}

// Length in bytes of a valid UTF-8 sequence starting at v[i], or 0: no stray continuation byte,
// no overlong form, no surrogate, nothing above U+10FFFF, nothing cut short.
size_t utf8sequence(const std::string &v, size_t i) {
  const auto b = static_cast<uint8_t>(v[i]);
  size_t need = 0;
  uint8_t low = 0x80;
  uint8_t high = 0xBF;
  if (b < 0x80) {
    return 1;
  }
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    low = b == 0xE0 ? 0xA0 : low;
    high = b == 0xED ? 0x9F : high;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    low = b == 0xF0 ? 0x90 : low;
    high = b == 0xF4 ? 0x8F : high;
  } else {
    return 0;
  }
  for (size_t k = 1; k <= need; k++) {
    if (i + k >= v.size()) {
      return 0;
    }
    const auto c = static_cast<uint8_t>(v[i + k]);
    if (c < low || c > high) {
      return 0;
    }
    low = 0x80;
    high = 0xBF;
  }
  return need + 1;
}

// The status report inserts these texts into its JSON as they are, so they may hold no double
// quote, backslash or control character, must fit their arrays with the terminator, and must be
// UTF-8, since a strict server drops a report that is not.
std::string text(const std::string &v, size_t size) {
  if (v.size() > size - 1) {
    return "is " + std::to_string(v.size()) + " bytes long, but at most " +
           std::to_string(size - 1) + " fit; shorten it";
  }
  if (v.find_first_of("\"\\") != std::string::npos) {
    return "holds a double quote or a backslash, which would break the status report's JSON; "
           "leave them out";
  }
  for (const char c : v) {
    const auto b = static_cast<uint8_t>(c);
    if (b < 0x20 || b == 0x7F) {
      return "holds a control character, which would break the status report's JSON; leave it "
             "out";
    }
  }
  for (size_t i = 0; i < v.size();) {
    const size_t n = utf8sequence(v, i);
    if (n == 0) {
      return "is not valid UTF-8; write it in UTF-8";
    }
    i += n;
  }
  return "";
}

// An octet of a dotted quad as an address is written: 0 to 255, no leading zero.
int octet(const std::string &v) {
  return wholenumber(v, 0, 255) && v[0] != '-' ? std::stoi(v) : -1;
}

// A server is a dotted quad that can be a host's address, or a host name (RFC 1123), resolved
// when the gateway starts. A name whose last label is all digits is a mistyped address.
std::string address(const std::string &v) {
  const char *const notaddress = "is neither an IPv4 address in dotted-quad form such as "
                                 "127.0.0.1 nor a host name such as localhost";
  if (v.empty() || v.size() > 253) {
    return notaddress;
  }
  std::array<std::string, 4> quad;
  size_t labels = 0;
  bool lastnumeric = false;
  for (size_t from = 0; from <= v.size();) {
    size_t to = v.find('.', from);
    to = to == std::string::npos ? v.size() : to;
    const std::string label = v.substr(from, to - from);
    if (label.empty() || !letterordigit(label.front()) || !letterordigit(label.back())) {
      return notaddress;
    }
    if (!std::all_of(label.begin(), label.end(),
                     [](char c) { return letterordigit(c) || c == '-'; })) {
      return notaddress;
    }
    if (label.size() > 63) {
      return "has a label longer than 63 characters, so it is no host name";
    }
    lastnumeric = label.find_first_not_of("0123456789") == std::string::npos;
    if (labels < quad.size()) {
      quad[labels] = label;
    }
    labels++;
    from = to + 1;
  }
  if (!lastnumeric) {
    return "";
  }
  bool isquad = labels == 4;
  for (size_t k = 0; isquad && k < 4; k++) {
    isquad = octet(quad[k]) >= 0;
  }
  if (!isquad) {
    return notaddress;
  }
  const int first = octet(quad[0]);
  if (first == 0) {
    return "is in 0.0.0.0/8, which names no host; give the server's address";
  }
  if (first >= 224) {
    return "is a multicast, reserved or broadcast address, not one server's; give the server's "
           "address";
  }
  return "";
}

// Copied into the kernel's interface request, so only what an interface name holds.
std::string interface(const std::string &v) {
  const bool ok = !v.empty() && v.size() <= 15 &&
                  v.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                      "0123456789._:@-") == std::string::npos;
  return ok ? "" : "is not an interface name (1 to 15 letters, digits or . - _ : @), such as eth0";
}

// The wiringPi pins of the 40-pin header; wiringPi itself also knows 17 to 20 of old boards.
std::string pin(const std::string &v, bool anypin) {
  if (!wholenumber(v, 0, 63)) {
    return wholerule(0, 63);
  }
  const int64_t n = strtoll(v.c_str(), nullptr, 10);
  if (!anypin && (n > 31 || (n >= 17 && n <= 20))) {
    return "is not a wiringPi pin of the 40-pin header (0 to 16 and 21 to 31); see the wiring "
           "table in the README";
  }
  // wiringPi 10 to 14 are SPI0's CE0, CE1, MOSI, MISO and SCLK on every 40-pin board: the
  // kernel's SPI driver holds the chip selects and the bus needs the others.
  static const char *const spipins[] = {"GPIO 8, SPI CE0", "GPIO 7, SPI CE1", "GPIO 10, SPI MOSI",
                                        "GPIO 9, SPI MISO", "GPIO 11, SPI SCLK"};
  if (n >= 10 && n <= 14) {
    return std::string("is wiringPi pin ") + std::to_string(n) + " (" + spipins[n - 10] +
           "), which the SPI bus uses; the gateway drives NSS itself: wire NSS, DIO0 and RST to "
           "free GPIOs, such as the default wiringPi 6, 7 and 0";
  }
  return "";
}

} // namespace

std::string settingrefusal(const std::string &name, const std::string &value, bool anypin) {
  if (name == "LORARELAY_PIN_SS" || name == "LORARELAY_PIN_DIO0" || name == "LORARELAY_PIN_RST") {
    return pin(value, anypin);
  }
  if (name == "LORARELAY_SF") {
    return integer(value, 0, 15);
  }
  if (name == "LORARELAY_FREQ") {
    return integer(value, 1, 4294967295);
  }
  if (name == "LORARELAY_LAT") {
    return decimal(value, -90, 90, "-90 to 90");
  }
  if (name == "LORARELAY_LON") {
    return decimal(value, -180, 180, "-180 to 180");
  }
  if (name == "LORARELAY_ALT") {
    return integer(value, -100000, 100000);
  }
  if (name == "LORARELAY_PLATFORM") {
    return text(value, 24);
  }
  if (name == "LORARELAY_EMAIL") {
    return text(value, 40);
  }
  if (name == "LORARELAY_DESCRIPTION") {
    return text(value, 64);
  }
  if (name == "LORARELAY_SERVER1" || name == "LORARELAY_SERVER2") {
    return address(value);
  }
  if (name == "LORARELAY_PORT") {
    return integer(value, 1, 65535);
  }
  if (name == "LORARELAY_IFACE") {
    return interface(value);
  }
  if (name == "LORARELAY_DOWNLINK") {
    return value == "off" || value == "on" ? "" : "must be off or on";
  }
  if (name == "LORARELAY_KEEPALIVE") {
    return integer(value, 1, 3600);
  }
  if (name == "LORARELAY_TX_POWER_MAX") {
    return integer(value, 2, 20);
  }
  if (name == "LORARELAY_PA") {
    return value == "boost" || value == "rfo"
               ? ""
               : "must be boost (PA_BOOST, as RFM95W modules and most Pi boards wire it) or rfo";
  }
  return "is no setting of lorarelay; see lorarelay --help";
}

std::string refusedsetting(const std::string &name, const std::string &value, bool anypin) {
  const std::string refusal = settingrefusal(name, value, anypin);
  return refusal.empty() ? "" : name + "=\"" + shownvalue(value) + "\" " + refusal;
}

std::string settingwarning(const std::string &name, const std::string &value) {
  if (name == "LORARELAY_SF" && wholenumber(value, 0, 15)) {
    const int64_t n = strtoll(value.c_str(), nullptr, 10);
    if (n < 7 || n > 12) {
      return "is outside 7 to 12: the chip is programmed with it as it is and reports say "
             "SF?BW125";
    }
  }
  if (name == "LORARELAY_FREQ" && wholenumber(value, 1, 4294967295)) {
    const int64_t n = strtoll(value.c_str(), nullptr, 10);
    if (n < 137000000 || n > 1020000000) {
      return "is outside the 137 to 1020 MHz the transceivers tune to";
    }
  }
  return "";
}

std::string shownvalue(const std::string &value) {
  std::string out;
  for (const char c : value) {
    const auto b = static_cast<uint8_t>(c);
    if (b < 0x20 || b > 0x7E) {
      char hex[5];
      snprintf(hex, sizeof hex, "\\x%02x", b);
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}
