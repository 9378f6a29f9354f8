// Settings, counters and network state of the gateway, and its start-up.

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <sysexits.h>
#include <unistd.h>

#include "board.h"
#include "defaults.h"
#include "gateway.h"
#include "settings.h"
#include "sx127x.h"
#include "version.h"

// Set by loadsettings() before anything else runs, each to its line of the settings table.
#define LORARELAY_DEFINE(name, variable, type, ...) settingtype<type> variable;
LORARELAY_SETTINGS(LORARELAY_DEFINE)
#undef LORARELAY_DEFINE
char server1address[INET_ADDRSTRLEN];
char server2address[INET_ADDRSTRLEN];

uint32_t cp_nb_rx_rcv = 0;
uint32_t cp_nb_rx_ok = 0;
uint32_t cp_up_pkt_fwd = 0;

int s = -1;
sockaddr_in si_other;
socklen_t slen = sizeof(si_other);
ifreq ifr;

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
  std::vector<std::string> texts;
  for (size_t i = 0; i < settingslist.size(); i++) {
    const Setting &setting = settingslist[i];
    const char *given = lookup(setting.name);
    const std::string value = given != nullptr ? given : buildvalues[i];
    texts.push_back(value);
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
  for (const Setting &setting : settingslist) {
    const char *given = getenv(setting.name);
    const char *value = given != nullptr ? given : builddefault(setting.name);
    printf("\n  %s\n      %s\n      build default \"%s\", in force \"%s\"\n", setting.name,
           describedsetting(setting).c_str(), shownvalue(builddefault(setting.name)).c_str(),
           shownvalue(value).c_str());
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

int resolveserver(const char *name, char (&address)[INET_ADDRSTRLEN]) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo *found = nullptr;
  const int error = getaddrinfo(name, nullptr, &hints, &found);
  if (error != 0) {
    return error;
  }
  const auto *in = reinterpret_cast<const sockaddr_in *>(found->ai_addr);
  inet_ntop(AF_INET, &in->sin_addr, address, INET_ADDRSTRLEN);
  freeaddrinfo(found);
  return 0;
}

namespace {

// Servers may be given by name; each is resolved once, and its address is used from then on.
void resolveorexit(const char *name, int setting, char (&address)[INET_ADDRSTRLEN]) {
  const int error = resolveserver(name, address);
  if (error != 0) {
    fatal(1,
          "cannot resolve the server name %s (LORARELAY_SERVER%d): %s; check the name and the "
          "network, or give the server's dotted quad",
          name, setting, error == EAI_SYSTEM ? strerror(errno) : gai_strerror(error));
  }
}

} // namespace

void startup() {
  wiringPiSetup();
  pinMode(ssPin, OUTPUT);
  // An output starts low, which would select the chip through the reset pulses; it recognises
  // the start of an access by NSS falling, so NSS is high before the first one.
  unselectreceiver();
  pinMode(dio0, INPUT);
  // DIO0's edge detection asked for now, where a line that cannot have it is said at start-up.
  armradio();
  pinMode(RST, OUTPUT);
  wiringPiSPISetup(CHANNEL, SPI_CLOCK_HZ);

  SetupLoRa();

  s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == -1) {
    die("socket");
  }
  // With the station the servers are not used.
  if (!station) {
    resolveorexit(server1, 1, server1address);
    resolveorexit(server2, 2, server2address);
  }
  memset(&si_other, 0, sizeof(si_other));
  si_other.sin_family = AF_INET;
  si_other.sin_port = htons(serverport);
  if (!station) {
    openservers();
  }

  // A failed query (no such interface) leaves the hardware address zero; the gateway still runs,
  // but says so, since servers reject or confuse gateways with that identifier.
  ifr.ifr_addr.sa_family = AF_INET;
  // At most 15 characters, as the name field holds them with its terminator.
  snprintf(ifr.ifr_name, IFNAMSIZ, "%s", interfacename);
  if (ioctl(s, SIOCGIFHWADDR, &ifr) == -1) {
    warn("cannot read the hardware address of %s: %s; the gateway identifier is "
         "00:00:00:ff:ff:00:00:00, which network servers reject or confuse with other gateways: "
         "set LORARELAY_IFACE to an interface this board has, such as wlan0",
         interfacename, strerror(errno));
  }

  const auto *mac = reinterpret_cast<const unsigned char *>(ifr.ifr_hwaddr.sa_data);
  printf("Gateway ID: %.2x:%.2x:%.2x:ff:ff:%.2x:%.2x:%.2x\n", mac[0], mac[1], mac[2], mac[3],
         mac[4], mac[5]);
  printf("Listening at SF%i on %.6lf Mhz.\n", sf, static_cast<double>(freq) / 1000000.0);
  if (downlink && station) {
    printf("Downlink on: transmitting at most %d dBm through %s.\n", txpowermax,
           paboost ? "PA_BOOST" : "RFO");
  } else if (downlink) {
    printf("Downlink on: PULL_DATA every %d s, transmitting at most %d dBm through %s.\n",
           keepalive, txpowermax, paboost ? "PA_BOOST" : "RFO");
    signalondatagram();
  }
  if (station) {
    // The same signal ends the loop's wait when the LNS's connection has something to read.
    signalondatagram();
    ontransmitted(stationtxed);
    stationstart();
  }
  printf("------------------\n");
  // The C library reads its time-zone data, on the heap, the first time a time is broken down;
  // done here, the status reports allocate nothing.
  tzset();
}

uint32_t wallseconds() {
  timeval now{};
  gettimeofday(&now, nullptr);
  return static_cast<uint32_t>(now.tv_sec);
}

// Unsigned arithmetic: a clock set backwards gives a huge difference, so a report goes out at once
// and the interval restarts from the new clock value.
bool statusdue(uint32_t now, uint32_t lasttime) { return now - lasttime >= STATUS_INTERVAL_S; }

void clearcounters() {
  cp_nb_rx_rcv = 0;
  cp_nb_rx_ok = 0;
  cp_up_pkt_fwd = 0;
  cp_up_dgram_sent = 0;
  cp_up_ack_rcv = 0;
  cp_dw_dgram_rcv = 0;
  cp_nb_tx_ok = 0;
  downlinkinterval();
}

namespace {

// False once DIO0's edge detection was refused: from then on the loop polls it every millisecond.
bool edges = true;
// With downlink on, set by SIGIO: a datagram came to the socket.
volatile sig_atomic_t datagramcame = 0;
// Set from the loop's last look at datagramcame to the end of its wait. The look and the wait's
// start are two steps (the board's wait takes no signal mask, as ppoll() does), so a SIGIO may
// come between them, too early to end the wait: one that comes while this is set also arms
// rewake, whose own SIGIO ends the wait REWAKE_NS later if it has begun by then.
volatile sig_atomic_t waiting = 0;
volatile sig_atomic_t rewakearmed = 0;
timer_t rewake{};
constexpr long REWAKE_NS = 1000000;

// The signal that asks the gateway to stop, 0 for none yet.
volatile sig_atomic_t stopsignal = 0;
// A transmission that ends within this much of the stop is let finish.
constexpr uint32_t STOP_FINISH_US = 100000;

void onstop(int signal) { stopsignal = signal; }

[[noreturn]] void stopgateway() {
  const int signal = stopsignal;
  if (downlink) {
    stoptx(STOP_FINISH_US);
  }
  sleepradio();
  printf("stopping on %s\n", signal == SIGTERM  ? "SIGTERM"
                             : signal == SIGINT ? "SIGINT"
                                                : "SIGHUP");
  fflush(stdout);
  exit(0);
}

void ondatagram(int /*signal*/, siginfo_t *info, void * /*context*/) {
  datagramcame = 1;
  if (waiting != 0 && info->si_code != SI_TIMER) {
    const itimerspec once{{0, 0}, {0, REWAKE_NS}};
    timer_settime(rewake, 0, &once, nullptr);
    rewakearmed = 1;
  }
}

// Milliseconds until the wall clock reaches the second the next report is due in.
int untilstatus(uint32_t lasttime) {
  timeval now{};
  gettimeofday(&now, nullptr);
  const auto second = static_cast<uint32_t>(now.tv_sec);
  if (statusdue(second, lasttime)) {
    return 0;
  }
  const uint32_t seconds = lasttime + STATUS_INTERVAL_S - second;
  return static_cast<int>(seconds * 1000 - static_cast<uint32_t>(now.tv_usec) / 1000);
}

// The loop's one wait: until DIO0 rises, or the next report or downlink's next thing is due. A
// datagram on the socket (downlink on) raises SIGIO, which ends the wait at once; one that comes
// between the socket's last read and the wait's start ends it REWAKE_NS after it came.
void waitfornext(uint32_t lasttime) {
  if (!edges) {
    delay(1);
    return;
  }
  // The station has no status report; what its connection needs comes as SIGIO (a message
  // arrived) or at the time stationdue() gives.
  int ms = station ? stationdue() : untilstatus(lasttime);
  if (downlink) {
    ms = std::min(ms, station ? transmitdue() : downlinkdue());
  }
  waiting = 1;
  if ((downlink || station) && datagramcame != 0) {
    ms = 0;
  }
  const int woken = waitforradio(ms);
  waiting = 0;
  if (rewakearmed != 0) {
    const itimerspec off{};
    timer_settime(rewake, 0, &off, nullptr);
    rewakearmed = 0;
  }
  if (woken < 0) {
    edges = false;
  }
}

} // namespace

void armradio() {
  if (waitforradio(0) < 0) {
    edges = false;
  }
}

void signalondatagram() {
  struct sigaction action {};
  action.sa_sigaction = ondatagram;
  // Reads and writes restart; poll() and sleeps end, as they always do for a handled signal.
  action.sa_flags = SA_RESTART | SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  sigaction(SIGIO, &action, nullptr);
  sigevent event{};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = SIGIO;
  if (timer_create(CLOCK_MONOTONIC, &event, &rewake) == -1) {
    die("timer_create");
  }
  // The station arms its connection's socket as it opens; the UDP socket is the servers'.
  if (!station) {
    for (const int fd : serversocket) {
      fcntl(fd, F_SETOWN, getpid());
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_ASYNC);
    }
  }
}

void catchstops() {
  struct sigaction action {};
  action.sa_handler = onstop;
  // No SA_RESTART: the loop's wait ends, and the stop comes at once.
  sigemptyset(&action.sa_mask);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    sigaction(signal, &action, nullptr);
  }
}

void looppass(uint32_t &lasttime) {
  if (stopsignal != 0) {
    stopgateway();
  }
  datagramcame = 0;
  // While the chip transmits it hears nothing, and DIO0 means TxDone. A packet the chip holds is
  // fetched before a transmission is prepared, in the same pass.
  if (!downlink || !transmitting()) {
    const uint32_t before = micros();
    const uint32_t heard = cp_nb_rx_rcv;
    receivepacket();
    if (downlink && cp_nb_rx_rcv != heard) {
      notefetch(micros() - before);
    }
  }
  if (station) {
    if (downlink) {
      transmitpass();
    }
    stationpass();
  } else if (downlink) {
    downlinkpass();
  }
  const uint32_t now = wallseconds();
  // The station has no status report: the LNS learns the gateway's state from its connection.
  if (!station && statusdue(now, lasttime)) {
    lasttime = now;
    sendstat(now);
    // Cleared only after the report has been handed to the network, so a report's numbers and
    // the clearing belong to the same interval.
    clearcounters();
  }
  waitfornext(lasttime);
  if (stopsignal != 0) {
    stopgateway();
  }
}

std::vector<StateVariable> runtimestate() {
  return {
#define LORARELAY_SETTINGSTATE(name, variable, ...) LORARELAY_STATE(variable),
      LORARELAY_SETTINGS(LORARELAY_SETTINGSTATE)
#undef LORARELAY_SETTINGSTATE
          LORARELAY_STATE(server1address),
      LORARELAY_STATE(server2address),
      LORARELAY_STATE(cp_nb_rx_rcv),
      LORARELAY_STATE(cp_nb_rx_ok),
      LORARELAY_STATE(cp_up_pkt_fwd),
      LORARELAY_STATE(s),
      LORARELAY_STATE(si_other),
      LORARELAY_STATE(slen),
      LORARELAY_STATE(ifr),
      LORARELAY_STATE(edges),
      // Volatile for its signal handler; the state copies its bytes between passes.
      StateVariable{"datagramcame", const_cast<sig_atomic_t *>(&datagramcame), sizeof datagramcame},
      StateVariable{"waiting", const_cast<sig_atomic_t *>(&waiting), sizeof waiting},
      StateVariable{"rewakearmed", const_cast<sig_atomic_t *>(&rewakearmed), sizeof rewakearmed},
      StateVariable{"stopsignal", const_cast<sig_atomic_t *>(&stopsignal), sizeof stopsignal},
      LORARELAY_STATE(rewake),
  };
}
