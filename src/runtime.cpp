// Settings, counters and network state of the gateway, its fatal-error exit and its start-up.

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netdb.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

#include "board.h"
#include "gateway.h"
#include "settings.h"

int ssPin = LORARELAY_PIN_SS;
int dio0 = LORARELAY_PIN_DIO0;
int RST = LORARELAY_PIN_RST;
int sf = LORARELAY_SF;
uint32_t freq = LORARELAY_FREQ;
float lat = LORARELAY_LAT;
float lon = LORARELAY_LON;
int alt = LORARELAY_ALT;
char platform[24] = LORARELAY_PLATFORM;
char email[40] = LORARELAY_EMAIL;
char description[64] = LORARELAY_DESCRIPTION;
const char *server1 = LORARELAY_SERVER1;
const char *server2 = LORARELAY_SERVER2;
const char *const interfacename = LORARELAY_IFACE;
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
constexpr int spiclock = 500000;
} // namespace

void die(const char *what) {
  perror(what);
  exit(1);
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
    fprintf(stderr,
            "lorarelay: cannot resolve the server name %s (LORARELAY_SERVER%d): %s; check the "
            "name and the network, or give the server's dotted quad\n",
            name, setting, error == EAI_SYSTEM ? strerror(errno) : gai_strerror(error));
    exit(1);
  }
}

} // namespace

void startup() {
  wiringPiSetup();
  pinMode(ssPin, OUTPUT);
  pinMode(dio0, INPUT);
  pinMode(RST, OUTPUT);
  wiringPiSPISetup(CHANNEL, spiclock);

  SetupLoRa();

  s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == -1) {
    die("socket");
  }
  resolveorexit(server1, 1, server1address);
  resolveorexit(server2, 2, server2address);
  memset(&si_other, 0, sizeof(si_other));
  si_other.sin_family = AF_INET;
  si_other.sin_port = htons(LORARELAY_PORT);

  // A failed query (no such interface) leaves the hardware address zero; the gateway still runs,
  // but says so, since servers reject or confuse gateways with that identifier.
  ifr.ifr_addr.sa_family = AF_INET;
  strncpy(ifr.ifr_name, interfacename, IFNAMSIZ - 1);
  if (ioctl(s, SIOCGIFHWADDR, &ifr) == -1) {
    fprintf(stderr,
            "lorarelay: cannot read the hardware address of %s: %s; the gateway identifier is "
            "00:00:00:ff:ff:00:00:00, which network servers reject or confuse with other "
            "gateways: set LORARELAY_IFACE to an interface this board has, such as wlan0\n",
            interfacename, strerror(errno));
  }

  const auto *mac = reinterpret_cast<const unsigned char *>(ifr.ifr_hwaddr.sa_data);
  printf("Gateway ID: %.2x:%.2x:%.2x:ff:ff:%.2x:%.2x:%.2x\n", mac[0], mac[1], mac[2], mac[3],
         mac[4], mac[5]);
  printf("Listening at SF%i on %.6lf Mhz.\n", sf, static_cast<double>(freq) / 1000000.0);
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
bool statusdue(uint32_t now, uint32_t lasttime) { return now - lasttime > 29U; }

void clearcounters() {
  cp_nb_rx_rcv = 0;
  cp_nb_rx_ok = 0;
  cp_up_pkt_fwd = 0;
}

void looppass(uint32_t &lasttime) {
  receivepacket();
  const uint32_t now = wallseconds();
  if (statusdue(now, lasttime)) {
    lasttime = now;
    sendstat();
    // Cleared only after the report has been handed to the network, so a report's numbers and
    // the clearing belong to the same interval.
    clearcounters();
  }
  delay(1);
}
