// The rules of the gateway's settings, written once, and the list of settings made from the table
// in settings.h: the build's configure step runs the rules on its values and the gateway on the
// environment's at start-up, so both refuse the same values.

#include "settings.h"

#include "pinrules.h"
#include "presets.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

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

std::string decimalrefusal(const std::string &v, double low, double high) {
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
  char range[32];
  snprintf(range, sizeof range, "%g to %g", low, high);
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
std::string textrefusal(const std::string &v, size_t size) {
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
std::string addressrefusal(const std::string &v) {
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
  // A name the C library would read as an address: 0x10 is 0.0.0.16 to it, 010 is 8.
  in_addr number{};
  if (!lastnumeric) {
    return inet_aton(v.c_str(), &number) == 0 ? "" : notaddress;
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
std::string interfacerefusal(const std::string &v) {
  const bool ok = !v.empty() && v.size() < IFNAMSIZ &&
                  v.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                      "0123456789._:@-") == std::string::npos;
  return ok ? "" : "is not an interface name (1 to 15 letters, digits or . - _ : @), such as eth0";
}

// Where a value is taken, the variable gets it in the same step that checked it.
template <size_t N> void copytext(char (&into)[N], const std::string &v) {
  memset(into, 0, N);
  memcpy(into, v.data(), std::min(v.size(), N - 1));
}

using namespace rules;

template <typename T> Verdict parse(const Whole &rule, const std::string &v, T &into, bool) {
  if (!wholenumber(v, rule.low, rule.high)) {
    return {wholerule(rule.low, rule.high), ""};
  }
  const int64_t n = strtoll(v.c_str(), nullptr, 10);
  into = static_cast<T>(n);
  return {"", n < rule.usual.low || n > rule.usual.high ? rule.usual.warning : ""};
}

template <typename T> Verdict parse(const Automatic &rule, const std::string &v, T &into, bool) {
  if (v == "auto") {
    into = 0;
    return {"", ""};
  }
  Verdict verdict = parse(rule.whole, v, into, false);
  if (!verdict.refusal.empty()) {
    verdict.refusal += ", or auto";
  }
  return verdict;
}

template <typename T> Verdict parse(const Duty &, const std::string &v, T &into, bool) {
  if (v == "auto" || v == "off") {
    into = v == "auto" ? 0 : DUTY_OFF;
    return {"", ""};
  }
  const size_t point = v.find('.');
  const size_t whole = point == std::string::npos ? v.size() : point;
  const size_t decimals = point == std::string::npos ? 0 : v.size() - point - 1;
  const bool form =
      plaindigits(v, 0, whole) && whole <= 3 &&
      (point == std::string::npos ||
       (decimals >= 1 && decimals <= 2 && plaindigits("1" + v.substr(point + 1), 0, decimals + 1)));
  if (form) {
    uint32_t hundredths = static_cast<uint32_t>(std::stoul(v.substr(0, whole))) * 100;
    if (decimals > 0) {
      hundredths +=
          static_cast<uint32_t>(std::stoul(v.substr(point + 1))) * (decimals == 1 ? 10 : 1);
    }
    if (hundredths >= 1 && hundredths <= 10000) {
      into = hundredths;
      return {"", ""};
    }
  }
  return {"must be auto, off or a percentage from 0.01 to 100 with at most two decimals, such as "
          "1 or 0.1",
          ""};
}

template <typename T> Verdict parse(const Decimal &rule, const std::string &v, T &into, bool) {
  std::string refusal = decimalrefusal(v, rule.low, rule.high);
  if (refusal.empty()) {
    into = static_cast<T>(strtod(v.c_str(), nullptr));
  }
  return {refusal, ""};
}

// The texts, server names and the interface name are kept as they are given.
template <size_t N> Verdict taken(std::string refusal, const std::string &v, char (&into)[N]) {
  if (refusal.empty()) {
    copytext(into, v);
  }
  return {std::move(refusal), ""};
}
template <size_t N> Verdict parse(const Text &, const std::string &v, char (&into)[N], bool) {
  return taken(textrefusal(v, N), v, into);
}
template <size_t N> Verdict parse(const Address &, const std::string &v, char (&into)[N], bool) {
  return taken(addressrefusal(v), v, into);
}
template <size_t N> Verdict parse(const Interface &, const std::string &v, char (&into)[N], bool) {
  return taken(interfacerefusal(v), v, into);
}

template <size_t N> Verdict parse(const Folder &, const std::string &v, char (&into)[N], bool) {
  // The longest file name in it, "/tc.trust", and the terminator must fit behind it.
  constexpr size_t most = N - 10;
  const bool printable =
      std::all_of(v.begin(), v.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
  return taken(!v.empty() && v[0] == '/' && v.size() <= most && printable
                   ? ""
                   : "must be an absolute path (from /) of at most " + std::to_string(most) +
                         " printable characters",
               v, into);
}

Verdict parse(const Choice &rule, const std::string &v, bool &into, bool) {
  if (v != rule.no && v != rule.yes) {
    return {rule.refusal, ""};
  }
  into = v == rule.yes;
  return {"", ""};
}

// Whether a variable of type T holds every value the rule takes: checked for each setting when
// it is compiled.
template <typename T> constexpr bool fits(const Whole &rule) {
  return std::is_integral_v<T> && !std::is_same_v<T, bool> &&
         rule.low >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
         static_cast<uint64_t>(rule.high) <= static_cast<uint64_t>(std::numeric_limits<T>::max());
}
// auto's 0 is none of the numbers the rule takes.
template <typename T> constexpr bool fits(const Automatic &rule) {
  return fits<T>(rule.whole) && rule.whole.low > 0;
}
template <typename T> constexpr bool fits(const Duty &) { return std::is_same_v<T, uint32_t>; }
template <typename T> constexpr bool fits(const Decimal &) { return std::is_same_v<T, float>; }
template <typename T> constexpr bool chars(size_t least) {
  return std::is_array_v<T> && std::is_same_v<std::remove_extent_t<T>, char> &&
         std::extent_v<T> >= least;
}
template <typename T> constexpr bool fits(const Text &) { return chars<T>(1); }
// The longest host name, 253 characters, and its terminator.
template <typename T> constexpr bool fits(const Address &) { return chars<T>(254); }
template <typename T> constexpr bool fits(const Interface &) { return chars<T>(IFNAMSIZ); }
template <typename T> constexpr bool fits(const Folder &) { return chars<T>(64); }
template <typename T> constexpr bool fits(const Choice &) { return std::is_same_v<T, bool>; }

} // namespace

// NOLINTBEGIN(bugprone-macro-parentheses): variable is a member's name
const std::array<Setting, settingcount> settingslist = {{
#define LORARELAY_ENTRY(name, variable, type, rule, unit, value, meaning)                          \
  {#name, unit, value, meaning, [](const std::string &v, bool anypin, SettingValues &into) {       \
     static_assert(fits<settingtype<type>>(rule),                                                  \
                   #name "'s variable cannot hold what its rule takes");                           \
     return parse(rule, v, into.variable, anypin);                                                 \
   }},
    LORARELAY_SETTINGS(LORARELAY_ENTRY)
#undef LORARELAY_ENTRY
}};
// NOLINTEND(bugprone-macro-parentheses)

const Setting *findsetting(const std::string &name) {
  const auto found = std::find_if(settingslist.begin(), settingslist.end(),
                                  [&name](const Setting &setting) { return name == setting.name; });
  return found == settingslist.end() ? nullptr : &*found;
}

std::string describedsetting(const Setting &setting) {
  return *setting.unit == 0 ? setting.meaning : std::string(setting.meaning) + ", " + setting.unit;
}

std::string settingrefusal(const std::string &name, const std::string &value, bool anypin) {
  const Setting *setting = findsetting(name);
  if (setting == nullptr) {
    return "is no setting of lorarelay; see lorarelay --help";
  }
  SettingValues scratch{};
  return setting->parse(value, anypin, scratch).refusal;
}

std::string refusedsetting(const std::string &name, const std::string &value, bool anypin) {
  const std::string refusal = settingrefusal(name, value, anypin);
  return refusal.empty() ? "" : refusalline(name, value, refusal);
}

std::string refusalline(const std::string &name, const std::string &value,
                        const std::string &refusal) {
  return name + "=\"" + shownvalue(value) + "\" " + refusal;
}

namespace {

std::string textof(const std::vector<std::string> &texts, const char *name) {
  const Setting *setting = findsetting(name);
  const auto at = static_cast<size_t>(setting - settingslist.data());
  return at < texts.size() ? shownvalue(texts[at]) : "";
}

std::string both(const std::vector<std::string> &texts, const char *first, const char *second) {
  return std::string(first) + "=\"" + textof(texts, first) + "\" and " + second + "=\"" +
         textof(texts, second) + "\"";
}

// The bands the transceivers tune, the SX1276 family's (the SX1272's lies inside its last), and
// the regions whose band a transmit range of auto takes where the receive frequency lies in one.
struct Band {
  uint32_t from, to;
};
constexpr Band BANDS[] = {{137000000, 175000000}, {410000000, 525000000}, {779000000, 1020000000}};
constexpr Band REGIONS[] = {{863000000, 870000000}, {902000000, 928000000}, {433050000, 434790000}};

const Band *bandof(const Band *from, const Band *to, uint32_t hz) {
  const Band *found =
      std::find_if(from, to, [hz](const Band &b) { return hz >= b.from && hz <= b.to; });
  return found == to ? nullptr : found;
}

} // namespace

std::string combinedrefusal(const SettingValues &values, const std::vector<std::string> &texts) {
  std::string board =
      boardrefusal(values, [&texts](const char *name) { return textof(texts, name); });
  if (!board.empty()) {
    return board;
  }
  if (values.txfreqmin == 0 && values.txfreqmax == 0) {
    return "";
  }
  // auto takes the receive frequency's region, else the band that holds it.
  const Band *region = bandof(std::begin(REGIONS), std::end(REGIONS), values.freq);
  const Band *band =
      region != nullptr ? region : bandof(std::begin(BANDS), std::end(BANDS), values.freq);
  const uint32_t lowest = values.txfreqmin != 0 ? values.txfreqmin
                          : band != nullptr     ? band->from
                                                : 0;
  const uint32_t highest = values.txfreqmax != 0 ? values.txfreqmax
                           : band != nullptr     ? band->to
                                                 : 0;
  const Band *low = bandof(std::begin(BANDS), std::end(BANDS), lowest);
  if (low == nullptr || low != bandof(std::begin(BANDS), std::end(BANDS), highest)) {
    return both(texts, "LORARELAY_TX_FREQ_MIN", "LORARELAY_TX_FREQ_MAX") +
           " make a transmit range "
           "of " +
           std::to_string(lowest) + " to " + std::to_string(highest) +
           " Hz, not inside one "
           "band the transceivers tune (137 to 175, 410 to 525 or 779 to 1020 MHz); set both "
           "inside one, or auto";
  }
  if (lowest >= highest) {
    return both(texts, "LORARELAY_TX_FREQ_MIN", "LORARELAY_TX_FREQ_MAX") +
           " make a transmit range "
           "from " +
           std::to_string(lowest) + " to " + std::to_string(highest) +
           " Hz, whose lowest "
           "is not below its highest, so no downlink could be sent; set the lowest below the "
           "highest";
  }
  return "";
}

std::vector<std::string> settingtexts(const std::function<const char *(const char *name)> &given,
                                      const std::array<const char *, settingcount> &build) {
  std::vector<std::string> texts;
  for (size_t i = 0; i < settingslist.size(); i++) {
    const char *value = given(settingslist[i].name);
    texts.emplace_back(value != nullptr ? value : build[i]);
  }
  const auto at = [](const char *name) {
    return static_cast<size_t>(findsetting(name) - settingslist.data());
  };
  const BoardPreset *preset = findpreset(texts[at("LORARELAY_BOARD_PRESET")]);
  if (preset == nullptr) {
    return texts;
  }
  // A build value other than the table's was configured: it stands, as a value given does.
  for (const char *name : PRESET_SETTINGS) {
    const size_t i = at(name);
    if (given(name) == nullptr && strcmp(build[i], settingslist[i].value) == 0) {
      texts[i] = presetvalue(*preset, name);
    }
  }
  return texts;
}

std::string settingwarning(const std::string &name, const std::string &value) {
  const Setting *setting = findsetting(name);
  SettingValues scratch{};
  return setting == nullptr ? "" : setting->parse(value, true, scratch).warning;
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

// Set by loadsettings() (runtime.h) before anything else runs, each to its line of the table.
#define LORARELAY_DEFINE(name, variable, type, ...) settingtype<type> variable;
LORARELAY_SETTINGS(LORARELAY_DEFINE)
#undef LORARELAY_DEFINE

std::vector<StateVariable> settingsstate() {
  return {
#define LORARELAY_SETTINGSTATE(name, variable, ...) LORARELAY_STATE(variable),
      LORARELAY_SETTINGS(LORARELAY_SETTINGSTATE)
#undef LORARELAY_SETTINGSTATE
  };
}
