// The gateway's settings, each one line of LORARELAY_SETTINGS below: its name, the variable it
// sets and that variable's type, the rule its value must follow, the unit of the value, the value
// a build takes unless configured with another, and what it means. Everything else is made from
// the table: the variables (settings.h, settings.cpp), the build's cache variables, its check and
// its defaults.h (cmake/Settings.cmake, through cmake/settingscheck.cpp), --help, the loader,
// the tests' settings and the tests that walk every setting. The same rules check the build's
// values when it is configured and the environment's at start-up.
//
// Adding a setting is adding its line; a rule of a new kind is a struct below and its parse() in
// settings.cpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <net/if.h>
#include <string>
#include <vector>

#include "statelist.h"

// clang-format off
//  X(name, variable, type, rule, unit, value, meaning)
#define LORARELAY_SETTINGS(X)                                                                      \
  X(LORARELAY_SERVER1, server1, char[254], address(), "", "127.0.0.1",                             \
    "first network server: IPv4 dotted quad or host name")                                        \
  X(LORARELAY_SERVER2, server2, char[254], address(), "", "127.0.0.2",                             \
    "second network server: IPv4 dotted quad or host name")                                       \
  X(LORARELAY_PORT, serverport, uint16_t, whole(1, 65535), "", "1700",                             \
    "UDP port of both servers")                                                                    \
  X(LORARELAY_FREQ, freq, uint32_t,                                                                \
    whole(1, 4294967295, usually(137000000, 1020000000,                                           \
                                 "is outside the 137 to 1020 MHz the transceivers tune to")),     \
    "Hz", "868100000", "receive frequency")                                                        \
  X(LORARELAY_SF, sf, int,                                                                         \
    whole(0, 15, usually(7, 12, "is outside 7 to 12: the chip is programmed with it as it is "    \
                                "and reports say SF?BW125")),                                     \
    "", "7", "LoRa spreading factor, 7 to 12")                                                     \
  X(LORARELAY_IFACE, interfacename, char[IFNAMSIZ], interface(), "", "eth0",                       \
    "interface whose hardware address makes the gateway identifier")                              \
  X(LORARELAY_LAT, lat, float, decimal(-90, 90), "decimal degrees", "0",                           \
    "latitude in the status report")                                                               \
  X(LORARELAY_LON, lon, float, decimal(-180, 180), "decimal degrees", "0",                         \
    "longitude in the status report")                                                              \
  X(LORARELAY_ALT, alt, int, whole(-100000, 100000), "metres", "0",                                \
    "altitude in the status report")                                                               \
  X(LORARELAY_PLATFORM, platform, char[24], text(), "", "Single Channel Gateway",                  \
    "platform text of the status report")                                                          \
  X(LORARELAY_EMAIL, email, char[40], text(), "", "",                                              \
    "contact e-mail of the status report")                                                         \
  X(LORARELAY_DESCRIPTION, description, char[64], text(), "", "",                                  \
    "description text of the status report")                                                       \
  X(LORARELAY_BOARD_PRESET, boardpreset, int, preset(), "", "none",                               \
    "a board by name, whose wiring the board settings take unless given (lorarelay --help lists " \
    "them), or none")                                                                              \
  X(LORARELAY_SPI_DEVICE, spichannel, int, spidevice(), "", "spidev0.0",                          \
    "the SPI device of the transceiver: spidev0.0 or spidev0.1")                                  \
  X(LORARELAY_PIN_SS, ssPin, int, pin(SS_DEVICE), "", "6",                                         \
    "wiringPi pin of the transceiver's chip select")                                               \
  X(LORARELAY_PIN_DIO0, dio0, int, pin(NO_PIN), "", "7",                                           \
    "wiringPi pin wired to the transceiver's DIO0")                                                \
  X(LORARELAY_PIN_RST, RST, int, pin(), "", "0",                                                   \
    "wiringPi pin wired to the transceiver's reset")                                               \
  X(LORARELAY_PIN_BUSY, busy, int, pin(NO_PIN, true), "", "none",                                  \
    "wiringPi pin wired to an SX126x's BUSY, or none: an SX1272/SX1276, which has none")          \
  X(LORARELAY_PIN_DIO1, dio1, int, pin(NO_PIN, true), "", "none",                                  \
    "wiringPi pin wired to an SX126x's DIO1, its interrupt, or none")                              \
  X(LORARELAY_PIN_TXEN, txen, int, pin(NO_PIN, true), "", "none",                                  \
    "wiringPi pin of an SX126x board's transmit enable, high while sending, or none")             \
  X(LORARELAY_PIN_RXEN, rxen, int, pin(NO_PIN, true), "", "none",                                  \
    "wiringPi pin of an SX126x board's receive enable, high while receiving, or none")            \
  X(LORARELAY_TCXO, tcxomv, int, tcxo(), "volts", "none",                                          \
    "the voltage an SX126x gives its TCXO on DIO3 (1.6, 1.7, 1.8, 2.2, 2.4, 2.7, 3.0 or 3.3), "   \
    "or none: a crystal")                                                                          \
  X(LORARELAY_DIO2_SWITCH, dio2switch, bool, choice("off", "on", "must be off or on"), "", "off",  \
    "on: an SX126x's DIO2 drives the board's RF switch; off: it does not")                       \
  X(LORARELAY_DOWNLINK, downlink, bool, choice("off", "on", "must be off or on"), "", "off",       \
    "off: listen and forward only; on: also transmit what the servers send")                      \
  X(LORARELAY_KEEPALIVE, keepalive, int, whole(1, 3600), "seconds", "10",                          \
    "time between the PULL_DATA datagrams that keep downlink open")                               \
  X(LORARELAY_TX_POWER_MAX, txpowermax, int, whole(2, 22), "dBm", "14",                            \
    "the highest power the gateway transmits at; above 20, an SX126x's alone")                    \
  X(LORARELAY_PA, paboost, bool,                                                                   \
    choice("rfo", "boost",                                                                         \
           "must be boost (PA_BOOST, as RFM95W modules and most Pi boards wire it) or rfo"),       \
    "", "boost", "the transceiver's output the module wires to the antenna: boost or rfo")        \
  X(LORARELAY_TX_FREQ_MIN, txfreqmin, uint32_t, orauto(whole(1, 4294967295)), "Hz", "auto",        \
    "the lowest frequency transmitted; auto: the band of LORARELAY_FREQ's (863-870, 902-928 or "  \
    "433.05-434.79 MHz, else the chip's)")                                                        \
  X(LORARELAY_TX_FREQ_MAX, txfreqmax, uint32_t, orauto(whole(1, 4294967295)), "Hz", "auto",        \
    "the highest frequency transmitted; auto: as for LORARELAY_TX_FREQ_MIN")                      \
  X(LORARELAY_TX_AIRTIME_MAX, txairtimemax, uint32_t, orauto(whole(1, 60000)), "ms", "auto",       \
    "the longest time on air transmitted; auto: the longest LoRaWAN frame's, 9019 ms")           \
  X(LORARELAY_TX_DUTY, txduty, uint32_t, duty(), "", "auto",                                      \
    "the share of each sliding hour transmitted: auto (EU868's sub-band limits where the "        \
    "transmit range lies in 863-870 MHz, none elsewhere), off, or a percentage from 0.01 to 100 " \
    "for the whole range")                                                                         \
  X(LORARELAY_PROTOCOL, station, bool, choice("udp", "station", "must be udp or station"), "",    \
    "udp",                                                                                         \
    "upstream protocol: udp, or station (LoRa Basics Station's LNS protocol over a WebSocket, "   \
    "set up by the files of LORARELAY_STATION_DIR; LORARELAY_SERVER1, LORARELAY_SERVER2, "        \
    "LORARELAY_PORT and LORARELAY_KEEPALIVE are then unused)")                                    \
  X(LORARELAY_STATION_DIR, stationdir, char[256], folder(), "", "/etc/lorarelay",                 \
    "folder of the station's files: tc.uri, tc.trust, tc.crt, tc.key")
// clang-format on

// A setting's type as the table writes it (char[24] is a type, but not one that can stand before
// a variable's name).
template <typename T> using settingtype = T;

// LORARELAY_TX_DUTY=off; auto is 0, a percentage its hundredths.
constexpr uint32_t DUTY_OFF = 0xFFFFFFFF;

// A pin setting of none: the line is not wired. LORARELAY_PIN_SS of CE0 or CE1: the SPI device's
// own chip select, which the kernel drives for each transfer.
constexpr int NO_PIN = -1;
constexpr int SS_DEVICE = -2;

// The kinds of rule. Each has its parse() in settings.cpp, which checks a value and, where it is
// taken, puts it into a variable of the setting's type in the same step.
namespace rules {
// Values taken, but with a warning: those outside low to high.
struct Usual {
  int64_t low;
  int64_t high;
  const char *warning;
};
// A whole number from low to high, without leading zeros.
struct Whole {
  int64_t low;
  int64_t high;
  Usual usual;
};
// A decimal number from low to high, without leading zeros.
struct Decimal {
  double low;
  double high;
};
// Text for the status report's JSON, shorter than its array.
struct Text {};
// A server: IPv4 dotted quad or host name.
struct Address {};
// A network interface's name.
struct Interface {};
// A wiringPi pin the gateway may drive; where word is not 0, also a word that sets it: none for
// NO_PIN, CE0 or CE1 (the device's own chip select) for SS_DEVICE. said: the refusal names the
// word too.
struct Pin {
  int word;
  bool said;
};
// The SPI device: spidev0.0 sets 0, spidev0.1 1.
struct SpiDevice {};
// A TCXO's voltage in millivolts, of those an SX126x gives on DIO3, or none (0).
struct Tcxo {};
// A board preset's name (its place in the presets' table, from 1), or none (0).
struct Preset {};
// An absolute path of a folder, with room for the names of the files in it.
struct Folder {};
// One of two words: no sets false, yes true.
struct Choice {
  const char *no;
  const char *yes;
  const char *refusal;
};

// A duty cycle: auto (0), off (DUTY_OFF) or a percentage with at most two decimals, from 0.01 to
// 100, in hundredths of a percent.
struct Duty {};

// A Whole, or the word auto, which sets 0: the gateway works the value out for itself.
struct Automatic {
  Whole whole;
};

constexpr Usual usually(int64_t low, int64_t high, const char *warning) {
  return {low, high, warning};
}
constexpr Whole whole(int64_t low, int64_t high, Usual usual = {INT64_MIN, INT64_MAX, ""}) {
  return {low, high, usual};
}
constexpr Automatic orauto(Whole whole) { return {whole}; }
constexpr Decimal decimal(double low, double high) { return {low, high}; }
constexpr Text text() { return {}; }
constexpr Address address() { return {}; }
constexpr Interface interface() { return {}; }
constexpr Pin pin(int word = 0, bool said = false) { return {word, said}; }
constexpr SpiDevice spidevice() { return {}; }
constexpr Tcxo tcxo() { return {}; }
constexpr Preset preset() { return {}; }
constexpr Folder folder() { return {}; }
constexpr Duty duty() { return {}; }
constexpr Choice choice(const char *no, const char *yes, const char *refusal) {
  return {no, yes, refusal};
}
} // namespace rules

// One value of each setting, in a variable of the setting's type: the loader parses into one of
// these and puts it into the gateway's variables only once every value is good.
struct SettingValues {
#define LORARELAY_MEMBER(name, variable, type, ...) settingtype<type> variable;
  LORARELAY_SETTINGS(LORARELAY_MEMBER)
#undef LORARELAY_MEMBER
};

// What a setting's rule says of a value: refused (why, as a phrase that follows the value: "must
// be a whole number from 1 to 65535 without leading zeros"), or taken, perhaps with a warning
// (why it is probably not what the user means).
struct Verdict {
  std::string refusal;
  std::string warning;
};

struct Setting {
  const char *name;  // in the environment and at configure time
  const char *unit;  // of the value; empty where it has none
  const char *value; // the build's unless configured otherwise
  const char *meaning;
  // Checks value by the setting's rule and, where it is taken, sets the setting's member of into.
  // anypin: the program is linked with wiringPi itself, which knows pins beyond the 40-pin header.
  Verdict (*parse)(const std::string &value, bool anypin, SettingValues &into);
};
constexpr const char *settingnames[] = {
#define LORARELAY_NAME(name, ...) #name,
    LORARELAY_SETTINGS(LORARELAY_NAME)
#undef LORARELAY_NAME
};
constexpr size_t settingcount = std::size(settingnames);
extern const std::array<Setting, settingcount> settingslist;

// The setting of that name, or nullptr.
const Setting *findsetting(const std::string &name);

// The meaning with its unit, as --help, the build's cache and the settings file show it.
std::string describedsetting(const Setting &setting);

// Empty when the value may be given to the setting; otherwise what is wrong with it.
std::string settingrefusal(const std::string &name, const std::string &value, bool anypin);

// Empty when the value may be given; otherwise the setting, its value as shown on a console and
// why it is refused: LORARELAY_PORT="0" must be a whole number from 1 to 65535 without ...
std::string refusedsetting(const std::string &name, const std::string &value, bool anypin);
// That line, for a refusal already made.
std::string refusalline(const std::string &name, const std::string &value,
                        const std::string &refusal);

// Empty when the settings fit together; otherwise one line naming the settings that do not and
// why: the board settings (pinrules.h), a transmit range upside down or outside the transceivers'
// bands. values
// holds what the rules took, texts the values as given, in the order of settingslist.
std::string combinedrefusal(const SettingValues &values, const std::vector<std::string> &texts);

// The text each setting takes, in the order of settingslist: the one given (given returns nullptr
// for a setting not given); else, for a setting a board preset gives (presets.h) whose build value
// is the table's own, the value of the preset LORARELAY_BOARD_PRESET's text names; else the
// build's value.
std::vector<std::string> settingtexts(const std::function<const char *(const char *name)> &given,
                                      const std::array<const char *, settingcount> &build);

// Empty, or why a value that is taken is probably not what the user means.
std::string settingwarning(const std::string &name, const std::string &value);

// The value as it may be shown on a console: bytes outside printable ASCII as \xHH.
std::string shownvalue(const std::string &value);

// The settings in force: the build's values (defaults.h) or the environment's, loaded once before
// start-up (runtime.h) and never changed by the gateway itself. One variable for each line of the
// settings table, named and typed there (ssPin, freq, server1, ...). Downlink: off, the gateway
// only listens and forwards; on, it also keeps a PULL_DATA path to each server open every
// keepalive seconds and transmits what they send, at most txpowermax dBm through the PA_BOOST pin
// (paboost) or RFO.
#define LORARELAY_DECLARE(name, variable, type, ...) extern settingtype<type> variable;
LORARELAY_SETTINGS(LORARELAY_DECLARE)
#undef LORARELAY_DECLARE
// The settings in force, for the tests' state lists.
std::vector<StateVariable> settingsstate();
