// The LNS's plan: router_config taken and checked against the gateway's own channel, and the
// limits it sets on transmissions (freq_range, the data rates of dnmsgs).

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "client.h"
#include "lns.h"
#include "settings.h"
#include "txpk.h"
#include "txqueue.h"
#include "warn.h"

namespace basicstation {

namespace {

// The band of a region the plan names, where it gives no freq_range: false for one not known.
bool regionband(const char *region, uint32_t &low, uint32_t &high) {
  struct Band {
    const char *prefix;
    uint32_t low;
    uint32_t high;
  };
  static constexpr Band BANDS[] = {
      {"EU863", 863000000, 870000000}, {"EU433", 433050000, 434790000},
      {"US902", 902000000, 928000000}, {"AU915", 915000000, 928000000},
      {"AS923", 915000000, 928000000}, {"KR920", 920900000, 923300000},
      {"IN865", 865000000, 867000000}, {"CN470", 470000000, 510000000},
  };
  for (const Band &b : BANDS) {
    if (strncmp(region, b.prefix, strlen(b.prefix)) == 0) {
      low = b.low;
      high = b.high;
      return true;
    }
  }
  return false;
}

} // namespace

void takerouterconfig(const lns::RouterConfig &c) {
  client.config = c;
  client.updr = lns::datarate(client.config, sf, 125);
  printf("LNS router_config: region %s, %zu data rates, %zu channels%s\n",
         client.config.region[0] != 0 ? client.config.region : "(none)", client.config.ndrs,
         client.config.nchannels, client.config.morechannels ? " (and more)" : "");
  uint32_t low = client.config.freqlow;
  uint32_t high = client.config.freqhigh;
  if ((high != 0 || regionband(client.config.region, low, high)) && (freq < low || freq > high)) {
    // The rest follows from this: no channel, no transmission of the plan's can be heard.
    warn("the LNS's plan is for region %s, %.6f to %.6f MHz, but this gateway listens at "
         "%.6f MHz, outside it: the server drops its uplinks; choose the server's frequency plan "
         "for the gateway's band, or set LORARELAY_FREQ within the region's",
         client.config.region[0] != 0 ? client.config.region : "(none)",
         static_cast<double>(low) / 1e6, static_cast<double>(high) / 1e6,
         static_cast<double>(freq) / 1e6);
  } else if (client.config.ndrs == 0 || client.config.nchannels == 0) {
    warn("the LNS's router_config has %s; the gateway keeps SF%d at %.6f MHz, which "
         "the server may not expect: check the gateway's frequency plan on the server",
         client.config.ndrs == 0 ? "no data rates" : "no channels", sf,
         static_cast<double>(freq) / 1e6);
  } else {
    const bool known =
        std::find(client.config.channels.begin(),
                  client.config.channels.begin() + static_cast<long>(client.config.nchannels),
                  freq) !=
        client.config.channels.begin() + static_cast<long>(client.config.nchannels);
    if (!known && !client.config.morechannels) {
      warn("the LNS's plan (%s) has no channel at %.6f MHz, where this gateway "
           "listens: the server drops its uplinks; set LORARELAY_FREQ to one of the plan's "
           "channels or change the plan on the server",
           client.config.region, static_cast<double>(freq) / 1e6);
    }
    if (client.updr < 0) {
      warn("the LNS's plan (%s) has no uplink data rate SF%dBW125: the server drops "
           "this gateway's uplinks; set LORARELAY_SF to one of the plan's",
           client.config.region, sf);
    }
  }
  client.configured = true;
  client.failures = 0;
}

// The transmission queue's checks after the plan's own: a frequency within its freq_range (the
// queue's own range still applies, so the two are intersected).
const char *queueinplan(const Txpk &t, int tag, const char *&why, int &power) {
  if (client.config.freqhigh != 0 &&
      (t.freq < client.config.freqlow || t.freq > client.config.freqhigh)) {
    snprintf(client.outsideplan, sizeof client.outsideplan,
             "%.6f MHz is outside the LNS's plan's freq_range, %.6f to %.6f MHz",
             static_cast<double>(t.freq) / 1e6, static_cast<double>(client.config.freqlow) / 1e6,
             static_cast<double>(client.config.freqhigh) / 1e6);
    why = client.outsideplan;
    return "TX_FREQ";
  }
  return queuetx(t, tag, why, power);
}

// The data rate's parameters from the plan, or false.
bool rate(int dr, Txpk &t) {
  if (dr < 0 || static_cast<size_t>(dr) >= client.config.ndrs) {
    return false;
  }
  const lns::DataRate &r = client.config.drs[static_cast<size_t>(dr)];
  if (r.sf < 7 || r.sf > 12 || (r.bw != 125 && r.bw != 250 && r.bw != 500)) {
    return false;
  }
  t.sf = r.sf;
  t.bw = r.bw;
  return true;
}

} // namespace basicstation
