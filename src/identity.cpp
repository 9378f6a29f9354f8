// The gateway's identity, from the hardware address of a network interface.

#include "identity.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "settings.h"
#include "warn.h"

namespace {

// The socket of the interface query, and the interface record whose hardware address makes up
// the identifier.
struct Identity {
  int s = -1;
  ifreq ifr{};
};
Identity identity;

} // namespace

void openidentity() {
  identity.s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (identity.s == -1) {
    die("socket");
  }
}

bool identityopen() { return identity.s >= 0; }

void closeidentity() {
  if (identity.s >= 0) {
    close(identity.s);
  }
  identity.s = -1;
}

void readidentity() {
  // A failed query (no such interface) leaves the hardware address zero; the gateway still runs,
  // but says so, since servers reject or confuse gateways with that identifier.
  ifreq &ifr = identity.ifr;
  ifr.ifr_addr.sa_family = AF_INET;
  // At most 15 characters, as the name field holds them with its terminator.
  snprintf(ifr.ifr_name, IFNAMSIZ, "%s", interfacename);
  if (ioctl(identity.s, SIOCGIFHWADDR, &ifr) == -1) {
    warn("cannot read the hardware address of %s: %s; the gateway identifier is "
         "00:00:00:ff:ff:00:00:00, which network servers reject or confuse with other gateways: "
         "set LORARELAY_IFACE to an interface this board has, such as wlan0",
         interfacename, strerror(errno));
  }
  const auto *mac = reinterpret_cast<const unsigned char *>(ifr.ifr_hwaddr.sa_data);
  printf("Gateway ID: %.2x:%.2x:%.2x:ff:ff:%.2x:%.2x:%.2x\n", mac[0], mac[1], mac[2], mac[3],
         mac[4], mac[5]);
}

void sethardwareaddress(const uint8_t (&mac)[6]) {
  memcpy(identity.ifr.ifr_hwaddr.sa_data, mac, sizeof mac);
}

void writegatewayid(uint8_t *id) {
  const auto *mac = reinterpret_cast<const uint8_t *>(identity.ifr.ifr_hwaddr.sa_data);
  id[0] = mac[0];
  id[1] = mac[1];
  id[2] = mac[2];
  id[3] = 0xFF;
  id[4] = 0xFF;
  id[5] = mac[3];
  id[6] = mac[4];
  id[7] = mac[5];
}

std::vector<StateVariable> identitystate() { return {LORARELAY_STATE(identity)}; }
