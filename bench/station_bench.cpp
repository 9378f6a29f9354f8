// The gateway as a Basics Station on the simulated board, against the LNS stand-in on loopback:
// its latency from a frame's end on the air to the LNS's receipt over ws and wss, its CPU and
// memory while connected, and a reconnect storm (the LNS restarted every few seconds while frames
// keep arriving) in which nothing within the queue's size may be lost, and a soak: its resident
// size over a long run of restarts, kills and dropped connections. Each run is one scenario in a
// network namespace of its own (bench/run.sh) and prints "name value unit" lines.
//
//   station_bench latency FRAMES BYTES ws|wss | idle SECONDS | downlink ROUNDS |
//                 storm SECONDS PERIOD | soak SECONDS PERIOD | messages ROUNDS |
//                 blackhole FRAMES SECONDS

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "air.h"
#include "lns.h"
#include "process.h"
#include "servers.h"
#include "sim.h"

namespace {

using nlohmann::json;

double wallseconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double cputime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  unsigned long long ns = 0;
  in >> ns;
  return static_cast<double>(ns) / 1e9;
}

// An uplink data frame whose FCnt says which it is, BYTES long in all.
sim::Frame frame(uint16_t fcnt, size_t bytes) {
  sim::Frame f;
  f.data = {0x40, 4, 3, 2, 1, 0, static_cast<uint8_t>(fcnt), static_cast<uint8_t>(fcnt >> 8), 1};
  f.data.resize(std::max<size_t>(bytes, 13), 0x5A);
  return f;
}

std::unique_ptr<Process> gateway(const StationDir &dir, const std::vector<std::string> &env = {}) {
  return stationgateway("lorarelay-sim", dir, env);
}

// The simulated air's report of frames handed to the chip (LORARELAY_SIM_HEARD).
constexpr uint16_t HEARD_PORT = 1683;
const std::string HEARD_SETTING = "LORARELAY_SIM_HEARD=127.0.0.1:" + std::to_string(HEARD_PORT);

// The modelled end of reception of the next frame the simulated air tells of as heard, in
// CLOCK_MONOTONIC microseconds; 0 when none is told in time.
uint64_t heardend(DownlinkListener &heard) {
  for (auto report = heard.next(1000); !report.is_discarded(); report = heard.next(1000)) {
    if (report.value("heard", false)) {
      return report["end"].get<uint64_t>();
    }
  }
  return 0;
}

// ws: plain; wss: the test CA's server certificate, tc.trust the CA, and a bearer token.
StationSite site(bool tls) {
  return StationSite(tls ? Transport::wss : Transport::ws, tls ? "T" : "");
}

// Whether the stand-in listens and the gateway has taken its configuration; says why not.
bool connected(const StationSite &site, const Lns &lns, const Process &gw) {
  if (!site.ok) {
    fprintf(stderr, "station_bench: cannot make the certificates\n");
    return false;
  }
  if (!lns.listening() || !configured(gw)) {
    fprintf(stderr, "station_bench: the gateway did not connect: %s\n", gw.err().c_str());
    return false;
  }
  return true;
}

// From a frame's end on the simulated air, as it models it, to the stand-in's receipt (its wall
// clock's stamp).
int latency(int frames, size_t bytes, bool tls) {
  DownlinkListener heard(HEARD_PORT);
  if (!heard.bound()) {
    fprintf(stderr, "station_bench: port %u is taken\n", HEARD_PORT);
    return 1;
  }
  const StationSite s = site(tls);
  Lns lns(s.options);
  auto gw = gateway(s.dir, {HEARD_SETTING});
  if (!connected(s, lns, *gw)) {
    return 1;
  }
  Air air;
  std::mt19937 random(1);
  std::vector<double> ms;
  for (int k = 0; k < frames; k++) {
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    const sim::Frame f = frame(static_cast<uint16_t>(k), bytes);
    air.send(f);
    std::vector<double> times;
    std::vector<json> ups;
    for (int i = 0; i < 5000 && ups.size() <= static_cast<size_t>(k); i++) {
      times.clear();
      ups = lns.messages("updf", &times);
      if (ups.size() <= static_cast<size_t>(k)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    if (ups.size() <= static_cast<size_t>(k) || ups[static_cast<size_t>(k)]["FCnt"] != k) {
      fprintf(stderr, "station_bench: frame %d did not reach the LNS\n", k);
      return 1;
    }
    const uint64_t end = heardend(heard);
    if (end == 0) {
      fprintf(stderr, "station_bench: the simulated air did not tell frame %d's end\n", k);
      return 1;
    }
    // The modelled end on the wall clock the stand-in stamps with.
    const double sinceend =
        static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count() -
                            static_cast<int64_t>(end)) /
        1e6;
    ms.push_back((times[static_cast<size_t>(k)] - (wallseconds() - sinceend)) * 1000.0);
  }
  std::sort(ms.begin(), ms.end());
  const char *kind = tls ? "wss" : "ws";
  printf("station_%s_%zu_p50 %.3f ms\n", kind, bytes, ms[ms.size() / 2]);
  printf("station_%s_%zu_p99 %.3f ms\n", kind, bytes, ms[ms.size() * 99 / 100]);
  return 0;
}

// Connected over wss, the gateway idle, then one frame a second: CPU and memory.
int idle(int seconds) {
  const StationSite s = site(true);
  Lns lns(s.options);
  auto gw = gateway(s.dir);
  if (!connected(s, lns, *gw)) {
    return 1;
  }
  const double before = cputime(gw->pid());
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double after = cputime(gw->pid());
  printf("station_idle_cpu %.2f %%\n", 100.0 * (after - before) / seconds);
  printf("station_idle_rss %ld kB\n", gw->memorykb("VmRSS"));
  printf("station_idle_peak_rss %ld kB\n", gw->memorykb("VmHWM"));
  return 0;
}

// The LNS goes down in order and comes back every PERIOD seconds for SECONDS, while a frame is
// heard every 100 ms: every frame reaches one of the LNS's lives, once.
int storm(int seconds, int period) {
  const StationSite s = site(true);
  std::vector<std::unique_ptr<Lns>> lives;
  lives.push_back(std::make_unique<Lns>(s.options));
  auto gw = gateway(s.dir);
  if (!connected(s, *lives.back(), *gw)) {
    return 1;
  }
  const long rssstart = gw->memorykb("VmRSS");
  Air air;
  const auto begin = std::chrono::steady_clock::now();
  auto nextrestart = begin + std::chrono::seconds(period);
  uint16_t sent = 0;
  while (std::chrono::steady_clock::now() - begin < std::chrono::seconds(seconds)) {
    air.send(frame(sent++, 20));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (std::chrono::steady_clock::now() >= nextrestart) {
      lives.back()->stop();
      // Down for a moment, as a server restarting is.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      lives.push_back(std::make_unique<Lns>(s.options));
      nextrestart = std::chrono::steady_clock::now() + std::chrono::seconds(period);
    }
  }
  // The last life takes what waits; the gateway may be in its backoff.
  std::map<int, int> seen;
  for (int i = 0; i < 1500; i++) {
    seen.clear();
    for (const auto &life : lives) {
      for (const json &m : life->messages("updf")) {
        seen[m["FCnt"].get<int>()]++;
      }
    }
    if (seen.size() >= sent) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  int duplicates = 0;
  for (const auto &[fcnt, n] : seen) {
    duplicates += n - 1;
  }
  size_t connections = 0;
  for (const auto &life : lives) {
    connections += life->count("connect");
  }
  printf("storm_sent %u frames\n", sent);
  printf("storm_received %zu frames\n", seen.size());
  printf("storm_duplicates %d frames\n", duplicates);
  printf("storm_restarts %zu restarts\n", lives.size() - 1);
  printf("storm_connections %zu connections\n", connections);
  printf("storm_rss_start %ld kB\n", rssstart);
  printf("storm_rss_end %ld kB\n", gw->memorykb("VmRSS"));
  return seen.size() == sent && duplicates == 0 ? 0 : 1;
}

// An uplink data frame whose DevAddr says which it is: a soak sends more than FCnt counts.
sim::Frame numbered(uint32_t n) {
  sim::Frame f;
  f.data = {0x40,
            static_cast<uint8_t>(n),
            static_cast<uint8_t>(n >> 8),
            static_cast<uint8_t>(n >> 16),
            static_cast<uint8_t>(n >> 24),
            0,
            0,
            0,
            1};
  f.data.resize(20, 0x5A);
  return f;
}

// The gateway's memory over a long run: frames heard every 100 ms, the LNS restarted every PERIOD
// seconds in turn in order (close frames), killed (SIGKILL: no close frame, the gateway finds the
// connection dead) and with the connection dropped under it (TCP gone, no close frame), a class A
// round trip in each period, for SECONDS. The gateway's VmRSS is sampled every few seconds. Before
// a connection dies without a close frame the air is quiet until the LNS has every frame: what the
// gateway wrote into a connection that then dies is lost with it, as the protocol acknowledges no
// uplink. Every other frame must reach one of the LNS's lives once; the memory is reported.
int soak(int seconds, int period) {
  DownlinkListener radio;
  if (!radio.bound()) {
    fprintf(stderr, "station_bench: port 1682 is taken\n");
    return 1;
  }
  const StationSite s = site(true);
  auto life = std::make_unique<Lns>(s.options);
  auto gw = gateway(s.dir, {"LORARELAY_DOWNLINK=on"});
  if (!connected(s, *life, *gw)) {
    return 1;
  }
  using clock = std::chrono::steady_clock;
  std::map<int32_t, int> seen; // from the lives gone: how often each frame arrived
  const auto retire = [&seen](const Lns &lns) {
    for (const json &m : lns.messages("updf")) {
      seen[m["DevAddr"].get<int32_t>()]++;
    }
  };
  // How many of the frames sent have arrived, up to now.
  const auto delivered = [&seen](const Lns &lns) {
    std::map<int32_t, int> all = seen;
    for (const json &m : lns.messages("updf")) {
      all[m["DevAddr"].get<int32_t>()]++;
    }
    return all.size();
  };
  const auto noticed = [&gw] { return occurrences(gw->err(), "closed the connection"); };
  const auto muxsconnects = [](const Lns &lns) {
    size_t n = 0;
    for (const json &e : lns.events()) {
      if (e["event"] == "connect" && e["path"].get<std::string>().rfind("/traffic/", 0) == 0) {
        n++;
      }
    }
    return n;
  };
  Air air;
  uint32_t sent = 0;
  int clean = 0;
  int killed = 0;
  int dropped = 0;
  int asked = 0;
  int transmitted = 0;
  size_t connections = 0;
  std::vector<std::pair<double, long>> rss; // seconds since the start, kB
  const int every = std::clamp(seconds / 20, 1, 5);
  const auto begin = clock::now();
  const auto elapsed = [&begin] {
    return std::chrono::duration<double>(clock::now() - begin).count();
  };
  auto nextframe = begin;
  auto nextsample = begin;
  auto nextevent = begin + std::chrono::seconds(period);
  auto nextroundtrip = begin + std::chrono::milliseconds(period * 500);
  for (int turn = 0; clock::now() - begin < std::chrono::seconds(seconds);) {
    const auto now = clock::now();
    if (now >= nextsample) {
      rss.emplace_back(elapsed(), gw->memorykb("VmRSS"));
      nextsample += std::chrono::seconds(every);
    }
    if (now >= nextframe) {
      air.send(numbered(sent++));
      nextframe += std::chrono::milliseconds(100);
    }
    if (now >= nextroundtrip) {
      // The air quiet around it, as the radio is deaf while it transmits: the uplink, its dnmsg
      // for RX1, the dntxed once sent.
      nextroundtrip += std::chrono::seconds(period);
      const uint32_t n = sent++;
      air.send(numbered(n));
      json up;
      for (int i = 0; i < 500 && up.is_null(); i++) {
        for (const json &m : life->messages("updf")) {
          if (m["DevAddr"].get<int32_t>() == static_cast<int32_t>(n)) {
            up = m;
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (!up.is_null()) {
        asked++;
        const size_t before = life->messages("dntxed").size();
        life->send({{"msgtype", "dnmsg"},
                    {"DevEui", "01-02-03-04-05-06-07-08"},
                    {"dC", 0},
                    {"diid", n},
                    {"pdu", "6004030201000000"},
                    {"RxDelay", 1},
                    {"RX1DR", 5},
                    {"RX1Freq", 868100000},
                    {"xtime", up["upinfo"]["xtime"]},
                    {"rctx", 0}});
        const bool heard = !radio.next(3000).is_discarded();
        if (heard && !life->message("dntxed", before + 1, 3000).is_null()) {
          transmitted++;
        }
      }
      nextframe = clock::now();
    }
    if (now >= nextevent) {
      nextevent += std::chrono::seconds(period);
      const int kind = turn++ % 3;
      if (kind != 0) {
        for (int i = 0; i < 500 && delivered(*life) < sent; i++) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
      const size_t before = noticed();
      if (kind == 2) {
        life->command({{"abort", true}});
        dropped++;
      } else {
        if (kind == 0) {
          life->stop();
          clean++;
        } else {
          kill(life->pid(), SIGKILL);
          killed++;
        }
        // Down for a moment, as a server restarting is.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        retire(*life);
        connections += muxsconnects(*life);
        life = std::make_unique<Lns>(s.options);
      }
      for (int i = 0; i < 300 && noticed() == before; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      nextframe = clock::now();
    }
    std::this_thread::sleep_until(std::min({nextframe, nextsample, nextevent, nextroundtrip}));
  }
  // The last life takes what waits; the gateway may be in its backoff.
  for (int i = 0; i < 1500 && delivered(*life) < sent; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  rss.emplace_back(elapsed(), gw->memorykb("VmRSS"));
  retire(*life);
  connections += muxsconnects(*life);
  int duplicates = 0;
  for (const auto &[n, times] : seen) {
    duplicates += times - 1;
  }
  // The least-squares slope over the second half of the samples.
  const size_t half = rss.size() / 2;
  double st = 0;
  double sr = 0;
  for (size_t i = half; i < rss.size(); i++) {
    st += rss[i].first;
    sr += static_cast<double>(rss[i].second);
  }
  const auto m = static_cast<double>(rss.size() - half);
  double stt = 0;
  double str = 0;
  for (size_t i = half; i < rss.size(); i++) {
    stt += (rss[i].first - st / m) * (rss[i].first - st / m);
    str += (rss[i].first - st / m) * (static_cast<double>(rss[i].second) - sr / m);
  }
  long most = 0;
  for (const auto &[t, kb] : rss) {
    most = std::max(most, kb);
    fprintf(stderr, "station_bench: soak at %.0f s: VmRSS %ld kB\n", t, kb);
  }
  printf("soak_seconds %.0f s\n", elapsed());
  printf("soak_sent %u frames\n", sent);
  printf("soak_received %zu frames\n", seen.size());
  printf("soak_duplicates %d frames\n", duplicates);
  printf("soak_restarts %d restarts\n", clean);
  printf("soak_killed %d kills\n", killed);
  printf("soak_dropped %d connections\n", dropped);
  printf("soak_noticed %zu closes\n", noticed());
  printf("soak_connections %zu connections\n", connections);
  printf("soak_downlinks %d of %d round trips\n", transmitted, asked);
  printf("soak_samples %zu samples\n", rss.size());
  printf("soak_rss_start %ld kB\n", rss.front().second);
  printf("soak_rss_end %ld kB\n", rss.back().second);
  printf("soak_rss_max %ld kB\n", most);
  printf("soak_rss_slope %.1f kB/h\n", stt > 0 ? str / stt * 3600 : 0.0);
  if (seen.size() != sent || duplicates != 0) {
    fprintf(stderr, "station_bench: %zu of %u frames arrived, %d twice: %s\n", seen.size(), sent,
            duplicates, gw->err().c_str());
    return 1;
  }
  return 0;
}

// Class A round trips: each uplink's dnmsg for RX1 (RxDelay 1) and when the simulated radio
// began to send it, against the uplink's modelled end + 1 s and against its xtime + 1 s.
int downlink(int rounds) {
  DownlinkListener radio;
  DownlinkListener heard(HEARD_PORT);
  if (!radio.bound() || !heard.bound()) {
    fprintf(stderr, "station_bench: port 1682 or %u is taken\n", HEARD_PORT);
    return 1;
  }
  const StationSite s = site(false);
  Lns lns(s.options);
  auto gw = gateway(s.dir, {"LORARELAY_DOWNLINK=on", HEARD_SETTING});
  if (!connected(s, lns, *gw)) {
    return 1;
  }
  Air air;
  std::vector<double> errors;    // against the uplink's end + 1 s: when the device listens
  std::vector<double> scheduled; // against its xtime + 1 s: the queue's own precision
  int missed = 0;
  for (int k = 0; k < rounds; k++) {
    const sim::Frame f = frame(static_cast<uint16_t>(k), 20);
    air.send(f);
    const json up = lns.message("updf", static_cast<size_t>(k) + 1, 5000);
    // The uplink's end on the simulated air, on the clock the simulated radio stamps with.
    const uint64_t end = up.is_null() ? 0 : heardend(heard);
    if (end == 0) {
      fprintf(stderr, "station_bench: uplink %d did not reach the LNS\n", k);
      return 1;
    }
    const auto xtime = up["upinfo"]["xtime"].get<int64_t>();
    lns.send({{"msgtype", "dnmsg"},
              {"DevEui", "01-02-03-04-05-06-07-08"},
              {"dC", 0},
              {"diid", k},
              {"pdu", "6004030201000000"},
              {"RxDelay", 1},
              {"RX1DR", 5},
              {"RX1Freq", 868100000},
              {"xtime", xtime},
              {"rctx", 0}});
    const json tx = radio.next(3000);
    if (tx.is_discarded()) {
      // Not sent: a start the gateway could not meet (it says why) is counted, not fatal.
      missed++;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      continue;
    }
    const auto start = static_cast<uint32_t>(tx["start"].get<uint64_t>());
    const auto began = tx["start"].get<uint64_t>();
    errors.push_back(
        static_cast<double>(static_cast<int64_t>(began) - static_cast<int64_t>(end + 1000000)) /
        1000.0);
    scheduled.push_back(static_cast<int32_t>(start - static_cast<uint32_t>(xtime + 1000000)) /
                        1000.0);
    // Reception is back once the gateway says the transmission is done.
    if (lns.message("dntxed", errors.size(), 3000).is_null()) {
      fprintf(stderr, "station_bench: no dntxed for downlink %d\n", k);
      return 1;
    }
  }
  if (errors.empty()) {
    fprintf(stderr, "station_bench: no downlink was sent: %s\n", gw->err().c_str());
    return 1;
  }
  std::vector<double> magnitude(errors.size());
  std::transform(errors.begin(), errors.end(), magnitude.begin(),
                 [](double e) { return std::abs(e); });
  std::sort(magnitude.begin(), magnitude.end());
  std::sort(errors.begin(), errors.end());
  printf("station_downlink_abs_p99 %.3f ms\n", magnitude[magnitude.size() * 99 / 100]);
  printf("station_downlink_error_p50 %.3f ms\n", errors[errors.size() / 2]);
  std::sort(scheduled.begin(), scheduled.end());
  printf("station_downlink_scheduled_p50 %.3f ms\n", scheduled[scheduled.size() / 2]);
  printf("station_downlink_sent %zu rounds\n", lns.messages("dntxed").size());
  printf("station_downlink_missed %d rounds\n", missed);
  if (missed > 0) {
    fprintf(stderr, "station_bench: %d of %d downlinks not sent: %s\n", missed, rounds,
            gw->err().c_str());
  }
  return 0;
}

// The time from asking the stand-in for a message to the gateway's answer to it, in ms; the
// getxtime answer comes only once everything sent before it has been read.
double untilanswered(Lns &lns, size_t nth) {
  const auto begin = std::chrono::steady_clock::now();
  lns.send({{"msgtype", "getxtime"}});
  if (!lns.message("getxtime", nth, 60000).is_object()) {
    return -1;
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin)
      .count();
}

// What the server sends, taken as fast as it comes: a getxtime's round trip alone and behind a
// 1 MB message (refused, read to its end), side by side; ROUNDS class A dnmsgs each behind 64 kB
// of other messages, and how many of them were sent on time.
int messages(int rounds) {
  DownlinkListener radio;
  if (!radio.bound()) {
    fprintf(stderr, "station_bench: port 1682 is taken\n");
    return 1;
  }
  const StationSite s = site(false);
  Lns lns(s.options);
  auto gw = gateway(s.dir, {"LORARELAY_DOWNLINK=on"});
  if (!connected(s, lns, *gw)) {
    return 1;
  }
  const double alone = untilanswered(lns, 1);
  const auto begin = std::chrono::steady_clock::now();
  lns.command({{"big", 1000000}});
  const double behind = untilanswered(lns, 2);
  const double big =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
  if (alone < 0 || behind < 0) {
    fprintf(stderr, "station_bench: no getxtime answer: %s\n", gw->err().c_str());
    return 1;
  }
  printf("station_message_small_ms %.3f ms\n", alone);
  printf("station_message_1mb_ms %.3f ms\n", big);
  Air air;
  const json filler = {{"msgtype", "timesync"}, {"xtime", 1}, {"gpstime", 1}, {"MuxTime", 1.5}};
  const size_t count = 65536 / filler.dump().size() + 1;
  int ontime = 0;
  for (int k = 0; k < rounds; k++) {
    air.send(frame(static_cast<uint16_t>(k), 20));
    const json up = lns.message("updf", static_cast<size_t>(k) + 1);
    if (!up.is_object()) {
      fprintf(stderr, "station_bench: frame %d did not reach the LNS\n", k);
      return 1;
    }
    const json dn = {{"msgtype", "dnmsg"},
                     {"DevEui", "01-02-03-04-05-06-07-08"},
                     {"dC", 0},
                     {"diid", k},
                     {"pdu", "6004030201"},
                     {"RxDelay", 1},
                     {"RX1DR", 5},
                     {"RX1Freq", 868100000},
                     {"priority", 0},
                     {"rctx", 0},
                     {"xtime", up["upinfo"]["xtime"]}};
    lns.command({{"burst", {{"count", count}, {"send", filler}, {"then", dn}}}});
    ontime += radio.next(3000).is_discarded() ? 0 : 1;
    // The next round's uplink after this one's window has passed.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  printf("station_behind64k_ontime %d of %d\n", ontime, rounds);
  return 0;
}

// A link that dies without a close while FRAMES frames are heard, one every 200 ms: the stand-in
// in a network of its own behind a veth pair whose far end goes down, then up again after
// SECONDS. Every frame either reaches the stand-in or is counted in one of the gateway's lines.
int blackhole(int frames, int seconds) {
  // The veth pair's addresses exist only in networks made for this run: a network with nothing
  // but loopback, as bench/run.sh gives it, never the machine's own.
  FILE *links = popen("ip -o link show", "r");
  bool others = links == nullptr;
  char line[512];
  while (links != nullptr && fgets(line, sizeof line, links) != nullptr) {
    others = others || strstr(line, ": lo: ") == nullptr;
  }
  if (links != nullptr) {
    others = pclose(links) != 0 || others;
  }
  if (others) {
    fprintf(stderr, "station_bench: blackhole makes a veth pair: run it in a network of nothing "
                    "but loopback, as bench/run.sh does (unshare --net)\n");
    return 1;
  }
  Process peer("/usr/bin/unshare", {"--net", "/bin/sleep", "600"});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::string pid = std::to_string(peer.pid());
  const std::string inpeer = "/usr/bin/nsenter -t " + pid + " -n ";
  if (std::system(("ip link add lrb0 type veth peer name lrb1 netns " + pid +
                   " && ip addr add 10.231.0.1/24 dev lrb0 && ip link set lrb0 up && " + inpeer +
                   "sh -c 'ip link set lo up && ip addr add 10.231.0.2/24 dev lrb1 && ip link set "
                   "lrb1 up'")
                      .c_str()) != 0) {
    fprintf(stderr, "station_bench: cannot make the veth pair\n");
    return 1;
  }
  Lns lns({"--listen", "10.231.0.2"}, {"/usr/bin/nsenter", "-t", pid, "-n"});
  StationDir dir;
  dir.write("tc.uri", "ws://10.231.0.2:6090");
  auto gw = gateway(dir);
  const StationSite none;
  if (!connected(none, lns, *gw)) {
    return 1;
  }
  Air air;
  std::system((inpeer + "ip link set lrb1 down").c_str());
  const auto down = std::chrono::steady_clock::now();
  bool up = false;
  for (int k = 0; k < frames; k++) {
    air.send(frame(static_cast<uint16_t>(k), 20));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (!up && std::chrono::steady_clock::now() - down >= std::chrono::seconds(seconds)) {
      std::system((inpeer + "ip link set lrb1 up").c_str());
      up = true;
    }
  }
  if (!up) {
    std::system((inpeer + "ip link set lrb1 up").c_str());
  }
  // The gateway's own count of what it lost: frames that gave way in its queue.
  const auto lostcount = [&gw] {
    unsigned counted = 0;
    const std::string err = gw->err();
    for (size_t at = err.find(" frames heard while the LNS was unreachable were lost");
         at != std::string::npos;
         at = err.find(" frames heard while the LNS was unreachable were lost", at + 1)) {
      const size_t start = err.rfind("lorarelay: ", at) + 11;
      counted += static_cast<unsigned>(std::stoul(err.substr(start, at - start)));
    }
    return counted;
  };
  // Until every frame has arrived or been counted, or a minute has passed.
  std::map<int, int> seen;
  unsigned counted = 0;
  for (int i = 0; i < 6000 && seen.size() + counted < static_cast<size_t>(frames); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    seen.clear();
    for (const json &m : lns.messages("updf")) {
      seen[m["FCnt"].get<int>()]++;
    }
    counted = lostcount();
  }
  // A second more, for a count said late, or a frame that arrives after it was counted.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  seen.clear();
  for (const json &m : lns.messages("updf")) {
    seen[m["FCnt"].get<int>()]++;
  }
  counted = lostcount();
  int lost = 0;
  for (int k = 0; k < frames; k++) {
    lost += seen.count(k) == 0 ? 1 : 0;
  }
  printf("station_blackhole_sent %d\n", frames);
  printf("station_blackhole_lost %d\n", lost);
  printf("station_blackhole_counted %u\n", counted);
  std::system("ip link del lrb0");
  return 0;
}

int run(const std::vector<std::string> &a) {
  if (!havewebsockets()) {
    fprintf(stderr, "station_bench: needs Python's websockets (python3-websockets)\n");
    return 1;
  }
  if (a.size() == 4 && a[0] == "latency") {
    return latency(std::stoi(a[1]), std::stoul(a[2]), a[3] == "wss");
  }
  if (a.size() == 2 && a[0] == "idle") {
    return idle(std::stoi(a[1]));
  }
  if (a.size() == 2 && a[0] == "downlink") {
    return downlink(std::stoi(a[1]));
  }
  if (a.size() == 3 && a[0] == "storm") {
    return storm(std::stoi(a[1]), std::stoi(a[2]));
  }
  if (a.size() == 2 && a[0] == "messages") {
    return messages(std::stoi(a[1]));
  }
  if (a.size() == 3 && a[0] == "blackhole") {
    return blackhole(std::stoi(a[1]), std::stoi(a[2]));
  }
  if (a.size() == 3 && a[0] == "soak") {
    return soak(std::stoi(a[1]), std::stoi(a[2]));
  }
  fprintf(stderr,
          "usage: station_bench latency FRAMES BYTES ws|wss | idle SECONDS | downlink ROUNDS | "
          "storm SECONDS PERIOD | soak SECONDS PERIOD | messages ROUNDS | blackhole FRAMES "
          "SECONDS\n");
  return 2;
}

} // namespace

int main(int argc, char **argv) {
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception &e) {
    // A number that is none, or the stand-in's output unreadable.
    fprintf(stderr, "station_bench: %s\n", e.what());
    return 1;
  }
}
