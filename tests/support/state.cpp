/*
 * Saves the gateway modules' variables as raw bytes, by address and size, and copies them back
 * later, so that a test leaves no trace in them. The constructor also notes which sockets are
 * open; the destructor compares against that before it restores the bytes. reset() restores a
 * chosen list from the same copy, while load() changes the settings and saves nothing.
 */
#include "state.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <unistd.h>

#include "downlink.h"
#include "identity.h"
#include "runtime.h"
#include "settings.h"
#include "station/entry.h"
#include "station/lns.h"
#include "sx127x.h"
#include "testsettings.h"
#include "txqueue.h"
#include "upstream.h"
#include "wake.h"

std::vector<StateVariable> GatewayState::all() {
  std::vector<StateVariable> every;
  for (const auto &list :
       {settingsstate(), runtimestate(), radiostate(), upstreamstate(), downlinkstate(),
        txqueuestate(), identitystate(), wakestate(), stationstate(), lnsstate()}) {
    every.insert(every.end(), list.begin(), list.end());
  }
  return every;
}

GatewayState::GatewayState() : identityopen_(identityopen()) {
  for (size_t k = 0; k < servers_.size(); k++) {
    servers_[k] = serversocket(static_cast<int>(k) + 1);
  }
  for (const StateVariable &v : all()) {
    const auto *from = static_cast<const uint8_t *>(v.address);
    saved_.push_back({v, std::vector<uint8_t>(from, from + v.size)});
  }
}

GatewayState::~GatewayState() {
  // Sockets are closed before the copy below, which may overwrite the descriptors the modules hold
  // now.
  if (identityopen() && !identityopen_) {
    closeidentity();
  }
  for (size_t k = 0; k < servers_.size(); k++) {
    const int fd = serversocket(static_cast<int>(k) + 1);
    // A socket that was open at the start stays open: with 5 saved and 7 now, only 7 is closed.
    if (fd >= 0 && fd != servers_[k]) {
      close(fd);
    }
  }
  for (const Saved &k : saved_) {
    memcpy(k.variable.address, k.bytes.data(), k.variable.size);
  }
}

void GatewayState::reset(const std::vector<StateVariable> &list) const {
  for (const StateVariable &v : list) {
    // Matched by address; a variable that was not saved keeps its present value.
    const auto k = std::find_if(saved_.begin(), saved_.end(),
                                [&v](const Saved &k) { return k.variable.address == v.address; });
    if (k != saved_.end()) {
      memcpy(v.address, k->bytes.data(), v.size);
    }
  }
}

std::string GatewayState::load(const std::vector<std::pair<std::string, std::string>> &over) {
  std::vector<std::pair<std::string, std::string>> all = testsettings();
  all.insert(all.end(), over.begin(), over.end());
  return loadsettings([&all](const char *name) -> const char * {
    const char *found = nullptr;
    for (const auto &[n, v] : all) {
      // No break here: the entries of over come last, so the last match wins. The pointer returned
      // is into all, which outlives the loader's call.
      if (n == name) {
        found = v.c_str();
      }
    }
    return found;
  });
}
