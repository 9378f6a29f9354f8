#include "state.h"

#include <cstring>
#include <unistd.h>

#include "gateway.h"
#include "testsettings.h"

struct GatewayState::Saved {
  int ssPin, dio0, RST, sf;
  uint32_t freq;
  float lat, lon;
  int alt;
  char platform[sizeof ::platform], email[sizeof ::email], description[sizeof ::description];
  char server1[sizeof ::server1], server2[sizeof ::server2];
  uint16_t serverport;
  char interfacename[sizeof ::interfacename];
  bool downlink;
  int keepalive, txpowermax;
  bool paboost;
  char server1address[INET_ADDRSTRLEN], server2address[INET_ADDRSTRLEN];
  uint32_t rcv, ok, fwd;
  int s;
  sockaddr_in si_other;
  socklen_t slen;
  ifreq ifr;
  uint8_t message[sizeof ::message];
  uint8_t receivedbytes;
  bool sx1272;
  bool saiddio0noise;
};

namespace {
template <typename T> void copy(T &to, const T &from) { memcpy(&to, &from, sizeof to); }
} // namespace

GatewayState::GatewayState() : saved_(std::make_unique<Saved>()) {
  Saved &k = *saved_;
  k.ssPin = ssPin;
  k.dio0 = dio0;
  k.RST = RST;
  k.sf = sf;
  k.freq = freq;
  k.lat = lat;
  k.lon = lon;
  k.alt = alt;
  copy(k.platform, platform);
  copy(k.email, email);
  copy(k.description, description);
  copy(k.server1, server1);
  copy(k.server2, server2);
  k.serverport = serverport;
  copy(k.interfacename, interfacename);
  k.downlink = downlink;
  k.keepalive = keepalive;
  k.txpowermax = txpowermax;
  k.paboost = paboost;
  copy(k.server1address, server1address);
  copy(k.server2address, server2address);
  k.rcv = cp_nb_rx_rcv;
  k.ok = cp_nb_rx_ok;
  k.fwd = cp_up_pkt_fwd;
  k.s = s;
  copy(k.si_other, si_other);
  k.slen = slen;
  copy(k.ifr, ifr);
  copy(k.message, message);
  k.receivedbytes = receivedbytes;
  k.sx1272 = sx1272;
  k.saiddio0noise = saiddio0noise;
}

GatewayState::~GatewayState() {
  resetdownlink();
  const Saved &k = *saved_;
  if (s >= 0 && s != k.s) {
    close(s);
  }
  ssPin = k.ssPin;
  dio0 = k.dio0;
  RST = k.RST;
  sf = k.sf;
  freq = k.freq;
  lat = k.lat;
  lon = k.lon;
  alt = k.alt;
  copy(platform, k.platform);
  copy(email, k.email);
  copy(description, k.description);
  copy(server1, k.server1);
  copy(server2, k.server2);
  serverport = k.serverport;
  copy(interfacename, k.interfacename);
  downlink = k.downlink;
  keepalive = k.keepalive;
  txpowermax = k.txpowermax;
  paboost = k.paboost;
  copy(server1address, k.server1address);
  copy(server2address, k.server2address);
  cp_nb_rx_rcv = k.rcv;
  cp_nb_rx_ok = k.ok;
  cp_up_pkt_fwd = k.fwd;
  s = k.s;
  copy(si_other, k.si_other);
  slen = k.slen;
  copy(ifr, k.ifr);
  copy(message, k.message);
  receivedbytes = k.receivedbytes;
  sx1272 = k.sx1272;
  saiddio0noise = k.saiddio0noise;
}

std::string GatewayState::load(const std::vector<std::pair<std::string, std::string>> &over) {
  std::vector<std::pair<std::string, std::string>> all = testsettings();
  all.insert(all.end(), over.begin(), over.end());
  return loadsettings([&all](const char *name) -> const char * {
    const char *found = nullptr;
    for (const auto &[n, v] : all) {
      if (n == name) {
        found = v.c_str();
      }
    }
    return found;
  });
}
