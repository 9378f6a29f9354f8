// The runtime: the settings loaded from the environment, the program's arguments, the start-up
// (board, radio, identity, the protocol chosen once), the loop's pass and its one wait, the stop.

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sysexits.h>

#include "board.h"
#include "defaults.h"
#include "forwarder.h"
#include "identity.h"
#include "presets.h"
#include "radio.h"
#include "runtime.h"
#include "settings.h"
#include "station/entry.h"
#include "txqueue.h"
#include "upstream.h"
#include "version.h"
#include "wake.h"
#include "warn.h"

namespace {

// The build's value of each setting, configured into defaults.h as <name>_DEFAULT.
constexpr std::array<const char *, settingcount> buildvalues = {{
#define LORARELAY_BUILDVALUE(name, ...) name##_DEFAULT,
    LORARELAY_SETTINGS(LORARELAY_BUILDVALUE)
#undef LORARELAY_BUILDVALUE
}};

template <typename T> void put(T &to, const T &from) { memcpy(&to, &from, sizeof to); }

const char *fromenvironment(const char *name) { return getenv(name); }

} // namespace

const char *builddefault(const char *name) {
  const Setting *setting = findsetting(name);
  return setting == nullptr ? nullptr : buildvalues.at(setting - settingslist.data());
}

std::string loadsettings(const SettingLookup &lookup, std::vector<std::string> *warnings) {
  SettingValues staged{};
  const std::vector<std::string> texts = settingtexts(lookup, buildvalues);
  for (size_t i = 0; i < settingslist.size(); i++) {
    const Setting &setting = settingslist[i];
    const char *given = lookup(setting.name);
    const std::string &value = texts[i];
    const Verdict verdict = setting.parse(value, LORARELAY_ANY_PIN, staged);
    if (!verdict.refusal.empty()) {
      return refusalline(setting.name, value, verdict.refusal);
    }
    if (warnings != nullptr && given != nullptr && !verdict.warning.empty()) {
      warnings->push_back(std::string(setting.name) + "=" + given + " " + verdict.warning);
    }
  }
  std::string together = combinedrefusal(staged, texts);
  if (!together.empty()) {
    return together;
  }
  // Nothing changes unless every value is good.
#define LORARELAY_PUT(name, variable, ...) put(variable, staged.variable);
  LORARELAY_SETTINGS(LORARELAY_PUT)
#undef LORARELAY_PUT
  return "";
}

void loadsettingsorexit() {
  std::vector<std::string> warnings;
  const std::string refusal = loadsettings(fromenvironment, &warnings);
  if (!refusal.empty()) {
    fatal(EX_CONFIG, "%s; fix it in the environment or in /etc/default/lorarelay", refusal.c_str());
  }
  if (station && !stationbuilt) {
    fatal(EX_CONFIG, "LORARELAY_PROTOCOL=\"station\", but this lorarelay is built without the "
                     "Basics Station client; set LORARELAY_PROTOCOL=udp, or build lorarelay where "
                     "libwebsockets-dev and rapidjson-dev are installed (-DLORARELAY_STATION=ON)");
  }
  for (const std::string &warning : warnings) {
    warn("warning: %s", warning.c_str());
  }
}

namespace {

void printhelp() {
  printf("lorarelay %s\n\n"
         "A single-channel LoRa gateway. It listens on one frequency and spreading factor through\n"
         "an SX1276 or SX1272 and forwards every packet heard with a good CRC to two network\n"
         "servers over UDP, with a status report every %u s.\n\n"
         "Usage: lorarelay [--help | --version]; with no argument the gateway runs until it is\n"
         "stopped.\n\n"
         "Settings come from the environment (the service reads /etc/default/lorarelay); where\n"
         "one is not set, the build's default stands.\n",
         LORARELAY_VERSION, static_cast<unsigned>(STATUS_INTERVAL_S));
  const std::vector<std::string> inforce = settingtexts(fromenvironment, buildvalues);
  for (size_t i = 0; i < settingslist.size(); i++) {
    const Setting &setting = settingslist[i];
    printf("\n  %s\n      %s\n      build default \"%s\", in force \"%s\"\n", setting.name,
           describedsetting(setting).c_str(), shownvalue(buildvalues[i]).c_str(),
           shownvalue(inforce[i]).c_str());
  }
  printf("\nBoard presets (LORARELAY_BOARD_PRESET): each gives the board settings of its wiring\n"
         "as their defaults; see the README's table of boards for its pins.\n");
  for (const BoardPreset &preset : boardpresets) {
    printf("\n  %s\n      %s\n      source: %s\n", preset.name, preset.chip, preset.source);
  }
}

} // namespace

int commandline(int argc, char **argv) {
  if (argc <= 1) {
    return -1;
  }
  const std::string arg = argv[1];
  if (argc == 2 && arg == "--version") {
    printf("lorarelay %s\n", LORARELAY_VERSION);
    return 0;
  }
  if (argc == 2 && arg == "--help") {
    loadsettingsorexit();
    printhelp();
    return 0;
  }
  warn("unknown argument \"%s\"; usage: lorarelay [--help | --version]", shownvalue(arg).c_str());
  return 2;
}

namespace {

// What the runtime keeps between calls: the protocol chosen at start-up, whether the radio's event
// line has edge detection (false once it was refused: from then on the loop polls it every
// millisecond), and the signal that asks the gateway to stop, 0 for none yet (volatile for its
// handler).
struct Runtime {
  const Protocol *protocol = &udpprotocol;
  bool edges = true;
  volatile sig_atomic_t stopsignal = 0;
};
Runtime runtime;
// A transmission that ends within this much of the stop is let finish.
constexpr uint32_t STOP_FINISH_US = 100000;

// The stop ends the loop's wait at once, even where the signal comes between the loop's last look
// at it and the wait's start, which could otherwise last until the next thing due (up to 30 s).
void onstop(int signal) {
  runtime.stopsignal = signal;
  wakefromhandler();
}

[[noreturn]] void stopgateway() {
  const int signal = runtime.stopsignal;
  if (downlink) {
    stoptx(STOP_FINISH_US);
  }
  radio().sleep();
  printf("stopping on %s\n", signal == SIGTERM  ? "SIGTERM"
                             : signal == SIGINT ? "SIGINT"
                                                : "SIGHUP");
  fflush(stdout);
  exit(0);
}

// The loop's one wait: until the radio's event line rises, or the protocol has something due. A
// signal (a datagram or the LNS's connection, where the protocol armed it) ends the wait at once;
// one that comes between the protocol's last read and the wait's start ends it shortly after
// (wake.h).
void waitfornext(uint32_t lasttime) {
  if (!runtime.edges) {
    delay(1);
    return;
  }
  int ms = runtime.protocol->due(lasttime);
  beginwait();
  if (signalled()) {
    ms = 0;
  }
  const int woken = radio().wait(ms);
  endwait();
  if (woken < 0) {
    runtime.edges = false;
  }
}

} // namespace

void startup() {
  wiringPiSetup();
  // The chip's pins in the order its family needs, its event line's edge detection asked for
  // among them (a line that cannot have it is said at start-up), and the chip found and set up.
  runtime.edges = SetupLoRa();

  // The one choice of protocol.
  runtime.protocol = station ? &stationprotocol : &udpprotocol;
  ontransmitted(runtime.protocol->transmitted);
  openidentity();
  runtime.protocol->open();
  readidentity();
  printf("Listening at SF%i on %.6lf Mhz.\n", sf, static_cast<double>(freq) / 1000000.0);
  runtime.protocol->start();
  printf("------------------\n");
  // The C library reads its time-zone data, on the heap, the first time a time is broken down;
  // done here, the status reports allocate nothing.
  tzset();
}

void catchstops() {
  wakeonsignal();
  struct sigaction action {};
  action.sa_handler = onstop;
  // No SA_RESTART: the loop's wait ends, and the stop comes at once.
  sigemptyset(&action.sa_mask);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    sigaction(signal, &action, nullptr);
  }
}

bool heardpacket(Packet &p) {
  if (!radio().fetch(p)) {
    return false;
  }
  cp_nb_rx_rcv++;
  if (!p.crcok) {
    printf("CRC error\n");
    return false;
  }
  cp_nb_rx_ok++;
  return true;
}

void receivepacket() {
  Packet p;
  if (heardpacket(p)) {
    runtime.protocol->uplink(p);
  }
}

void looppass(uint32_t &lasttime) {
  if (runtime.stopsignal != 0) {
    stopgateway();
  }
  clearsignalled();
  // While the chip transmits it hears nothing, and its event means TxDone. A packet the chip holds
  // is fetched before a transmission is prepared, in the same pass.
  if (!downlink || !transmitting()) {
    const uint32_t before = micros();
    const uint32_t heard = cp_nb_rx_rcv;
    receivepacket();
    if (downlink && cp_nb_rx_rcv != heard) {
      notefetch(micros() - before);
    }
  }
  runtime.protocol->pass(lasttime);
  waitfornext(lasttime);
  if (runtime.stopsignal != 0) {
    stopgateway();
  }
}

std::vector<StateVariable> runtimestate() { return {LORARELAY_STATE(runtime)}; }
