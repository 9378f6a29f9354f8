// The gateway as a process on the simulated board, with the channel's real pacing: its latency
// from a frame's end on the air to the first server, its loss at the channel's limit, its cost
// when idle and its memory. Each run is one scenario, in a network namespace of its own
// (bench/run.sh), and prints "name value unit" lines; the verdicts against the targets are
// bench/run.sh's. latency, idle and downlink run on the chip named (a row of the tests' table,
// tests/support/chips.h; its first where none is named), the others on the table's first.
//
//   air_bench latency FRAMES BYTES [CHIP] | loss SF BYTES FRAMES | idle SECONDS [CHIP] |
//             downlink ROUNDS [UPLINK-BYTES DOWNLINK-BYTES busy] [CHIP] | deaf ROUNDS |
//             flood SECONDS | strangers SECONDS | duty SECONDS

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "air.h"
#include "airframe.h"
#include "base64.h"
#include "chips.h"
#include "network.h"
#include "process.h"
#include "servers.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

struct Received {
  int server; // 0 or 1
  Clock::time_point at;
  json body;
};

// The two stand-in servers, 127.0.0.1:1700 (0) and 127.0.0.2:1700 (1), with each datagram parsed.
class BothServers {
public:
  bool next(Received &r, Clock::time_point until) {
    Datagram d;
    if (!servers_.next(d, until)) {
      return false;
    }
    r.server = d.to == "127.0.0.1" ? 0 : 1;
    r.at = d.at;
    const std::string text = d.json();
    r.body = json::parse(text, nullptr, false);
    return true;
  }

private:
  Servers servers_;
};

// The time a single-threaded process has run on a CPU, in seconds: the scheduler's own count
// in nanoseconds (/proc/PID/schedstat), finer than the clock ticks of /proc/PID/stat.
double cputime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  unsigned long long ns = 0;
  in >> ns;
  return static_cast<double>(ns) / 1e9;
}

// Whether the gateway ran on the chip, as its first line says; stops it to read its console.
bool onchip(Process &gw, const TestChip &chip) {
  gw.stop();
  if (gw.out().rfind(detectedline(chip), 0) != 0) {
    fprintf(stderr, "air_bench: the gateway did not start on the %s: %s\n", chip.name,
            gw.out().substr(0, 200).c_str());
    return false;
  }
  return true;
}

// Starts the gateway on the chip and waits for its first status report at both servers.
std::unique_ptr<Process> startgateway(BothServers &servers,
                                      const std::vector<std::string> &env = {},
                                      const TestChip &chip = testchips().front()) {
  auto gw = std::make_unique<Process>("lorarelay-sim", std::vector<std::string>{},
                                      chipenvironment(chip, env));
  Received r;
  for (int seen = 0; seen < 2;) {
    if (!servers.next(r, Clock::now() + std::chrono::seconds(10))) {
      fprintf(stderr, "air_bench: lorarelay-sim sent no status report\n");
      exit(1);
    }
    seen += r.body.contains("stat") ? 1 : 0;
  }
  return gw;
}

// Starts the gateway with downlink on and the settings given, and waits for its start-up: its
// PULL_DATA at the first server, where the servers' answers go, and its first status report at
// both.
// Server 2's PULL_DATA goes to pull2 where it is given: each server answers to its own socket.
std::unique_ptr<Process> startdownlink(Servers &servers, Datagram &pull,
                                       std::vector<std::string> env = {}, Datagram *pull2 = nullptr,
                                       const TestChip &chip = testchips().front()) {
  env.insert(env.begin(), "LORARELAY_DOWNLINK=on");
  auto gw = std::make_unique<Process>("lorarelay-sim", std::vector<std::string>{},
                                      chipenvironment(chip, env));
  pull = Datagram{};
  int stats = 0;
  const auto until = Clock::now() + std::chrono::seconds(10);
  for (Datagram d; (pull.bytes.empty() || stats < 2) && servers.next(d, until);) {
    if (d.to == "127.0.0.1" && d.bytes.size() == 12 && d.bytes[3] == 2) {
      pull = d;
    }
    if (pull2 != nullptr && d.to == "127.0.0.2" && d.bytes.size() == 12 && d.bytes[3] == 2) {
      *pull2 = d;
    }
    stats += d.json().find("\"stat\"") != std::string::npos ? 1 : 0;
  }
  if (pull.bytes.empty() || stats < 2) {
    fprintf(stderr, "air_bench: lorarelay-sim sent no PULL_DATA or no status report\n");
    exit(1);
  }
  return gw;
}

uint64_t monotonic_us(Clock::time_point t) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count());
}

// A socket on 127.0.0.1:port where lorarelay-sim tells what its radio did: 1682 for the
// transmissions (LORARELAY_SIM_DOWNLINK's default), HEARD_PORT for the frames heard; or -1, said.
constexpr uint16_t HEARD_PORT = 1683;
int simradio(uint16_t port = 1682) {
  const int radio = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  inet_aton("127.0.0.1", &at.sin_addr);
  if (bind(radio, reinterpret_cast<sockaddr *>(&at), sizeof at) == -1) {
    perror(("air_bench: 127.0.0.1:" + std::to_string(port)).c_str());
    close(radio);
    return -1;
  }
  return radio;
}

// The next JSON object on a socket of simradio(), or a discarded value when none comes in time.
json told(int fd, int timeoutms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeoutms) <= 0) {
    return json(json::value_t::discarded);
  }
  char buffer[1024];
  const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
  return json::parse(std::string(buffer, static_cast<size_t>(std::max<ssize_t>(n, 0))), nullptr,
                     false);
}

std::chrono::nanoseconds airtime(const sim::Frame &f) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double, std::milli>(sim::time_on_air_ms(f)));
}

// The next frame LORARELAY_SIM_HEARD tells of as heard, and the modelled end of its reception on
// the board's clock (us); false when none is told in time.
bool heardend(int fd, uint64_t &end) {
  for (json report = told(fd, 1000); !report.is_discarded(); report = told(fd, 1000)) {
    if (report.value("heard", false)) {
      end = report["end"].get<uint64_t>();
      return true;
    }
  }
  return false;
}

// From the end of a frame's time on air, as the simulated air models it (LORARELAY_SIM_HEARD), to
// its arrival at the first server. Beside it, the modelled end against the one reckoned here from
// the moment the frame's datagram is handed to the kernel: what the bench's own reckoning would
// add.
int latency(int frames, size_t bytes, const TestChip &chip) {
  const int heard = simradio(HEARD_PORT);
  if (heard == -1) {
    return 1;
  }
  BothServers servers;
  auto gw =
      startgateway(servers, {"LORARELAY_SIM_HEARD=127.0.0.1:" + std::to_string(HEARD_PORT)}, chip);
  Air air;
  std::mt19937 random(1);
  std::vector<double> ms;
  std::vector<double> reckoning;
  sim::Frame f;
  f.data.assign(bytes, 0x5A);
  for (int k = 0; k < frames; k++) {
    // A random phase against the gateway's 1 ms poll.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    // Encoded before the clock is read: the frame starts as its datagram goes.
    const std::string datagram = sim::encode_frame(f);
    const auto sent = Clock::now();
    air.send(datagram);
    const auto landed = sent + airtime(f);
    Received r;
    do {
      if (!servers.next(r, Clock::now() + std::chrono::seconds(5))) {
        fprintf(stderr, "air_bench: frame %d was not forwarded\n", k);
        return 1;
      }
    } while (r.server != 0 || !r.body.contains("rxpk"));
    uint64_t end = 0;
    if (!heardend(heard, end)) {
      fprintf(stderr, "air_bench: the simulated air did not tell frame %d's end\n", k);
      return 1;
    }
    const Clock::time_point modelled{std::chrono::microseconds(end)};
    ms.push_back(std::chrono::duration<double, std::milli>(r.at - modelled).count());
    reckoning.push_back(std::chrono::duration<double, std::milli>(modelled - landed).count());
  }
  std::sort(ms.begin(), ms.end());
  std::sort(reckoning.begin(), reckoning.end());
  printf("latency_%zu_p50 %.3f ms\n", bytes, ms[ms.size() / 2]);
  printf("latency_%zu_p99 %.3f ms\n", bytes, ms[ms.size() * 99 / 100]);
  printf("latency_%zu_air_p50 %.3f ms\n", bytes, reckoning[reckoning.size() / 2]);
  printf("latency_%zu_air_p99 %.3f ms\n", bytes, reckoning[reckoning.size() * 99 / 100]);
  printf("latency_%zu_frames %d frames\n", bytes, frames);
  close(heard);
  return onchip(*gw, chip) ? 0 : 1;
}

int loss(int spreading, size_t bytes, int frames) {
  BothServers servers;
  auto gw = startgateway(servers, {"LORARELAY_SF=" + std::to_string(spreading)});
  const long hwmstart = gw->memorykb("VmHWM");
  Air air;
  sim::Frame f;
  f.sf = spreading;
  f.data.resize(bytes);
  const auto toa = airtime(f);
  std::vector<std::multiset<long>> ids(2);
  long forwarded[2] = {0, 0};
  long rxnb = 0, rxok = 0, rxfw = 0;
  const auto t0 = Clock::now() + std::chrono::milliseconds(10);
  // Frame k is sent while frame k-1 is still on the air, so the channel never rests.
  const auto collect = [&](const Received &r) {
    if (r.body.contains("rxpk")) {
      forwarded[r.server]++;
      const auto text = r.body["rxpk"][0]["data"].get<std::string>();
      std::vector<uint8_t> d(text.size() + 1);
      const int n = b64_to_bin(text.c_str(), static_cast<int>(text.size()), d.data(),
                               static_cast<int>(d.size()));
      if (n >= 4) {
        ids[r.server].insert(d[0] | d[1] << 8 | d[2] << 16 | long{d[3]} << 24);
      }
    } else if (r.body.contains("stat") && r.server == 0) {
      rxnb += r.body["stat"]["rxnb"].get<long>();
      rxok += r.body["stat"]["rxok"].get<long>();
      rxfw += r.body["stat"]["rxfw"].get<long>();
    }
  };
  Received r;
  for (int k = 0; k < frames; k++) {
    for (size_t i = 0; i < std::min<size_t>(bytes, 4); i++) {
      f.data[i] = static_cast<uint8_t>(k >> (8 * i));
    }
    const auto due = t0 + k * toa;
    while (servers.next(r, due)) {
      collect(r);
    }
    air.send(f);
  }
  // Everything forwarded, then the status report that covers the end.
  const auto last = t0 + frames * toa;
  bool covered = false;
  while (!covered && servers.next(r, last + std::chrono::seconds(35))) {
    collect(r);
    covered =
        r.body.contains("stat") && r.server == 0 && r.at > last + toa && forwarded[0] == frames;
  }
  const long hwmend = gw->memorykb("VmHWM");
  gw->stop();
  const std::string err = gw->err();
  size_t overwritten = 0;
  for (size_t at = err.find("overwrote"); at != std::string::npos;
       at = err.find("overwrote", at + 1)) {
    overwritten++;
  }
  long duplicates = 0;
  for (const auto &set : ids) {
    for (auto it = set.begin(); it != set.end(); it = set.upper_bound(*it)) {
      duplicates += static_cast<long>(set.count(*it)) - 1;
    }
  }
  const std::string name = "loss_sf" + std::to_string(spreading) + "_" + std::to_string(bytes);
  printf("%s_sent %d frames\n", name.c_str(), frames);
  printf("%s_server1 %ld frames\n", name.c_str(), forwarded[0]);
  printf("%s_server2 %ld frames\n", name.c_str(), forwarded[1]);
  printf("%s_duplicates %ld frames\n", name.c_str(), bytes >= 4 ? duplicates : 0);
  printf("%s_overwritten %zu frames\n", name.c_str(), overwritten);
  printf("%s_stat_rxnb %ld frames\n", name.c_str(), rxnb);
  printf("%s_stat_rxok %ld frames\n", name.c_str(), rxok);
  printf("%s_stat_rxfw %ld frames\n", name.c_str(), rxfw);
  printf("%s_channel %.1f s\n", name.c_str(), std::chrono::duration<double>(frames * toa).count());
  printf("%s_peak_rss_start %ld kB\n", name.c_str(), hwmstart);
  printf("%s_peak_rss_end %ld kB\n", name.c_str(), hwmend);
  return covered ? 0 : 1;
}

// How often a process has gone to sleep of its own accord: each of its waits that slept.
long wakeups(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
      return std::stol(line.substr(line.find(':') + 1));
    }
  }
  return -1;
}

// The idle gateway beside a program that only sleeps 1 ms in a loop, over the same seconds.
int idle(int seconds, const TestChip &chip) {
  BothServers servers;
  auto gw = startgateway(servers, {}, chip);
  Process sleeper("bench/sleep_loop");
  // After the first status report, which the gateway sends as it starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double before = cputime(gw->pid());
  const double sleeperbefore = cputime(sleeper.pid());
  const long wokenbefore = wakeups(gw->pid());
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double after = cputime(gw->pid());
  const double sleeperafter = cputime(sleeper.pid());
  printf("idle_wakeups %.2f /s\n", static_cast<double>(wakeups(gw->pid()) - wokenbefore) / seconds);
  printf("idle_cpu %.2f %%\n", 100.0 * (after - before) / seconds);
  printf("idle_sleeper_cpu %.2f %%\n", 100.0 * (sleeperafter - sleeperbefore) / seconds);
  printf("idle_peak_rss %ld kB\n", gw->memorykb("VmHWM"));
  return onchip(*gw, chip) ? 0 : 1;
}

std::vector<double> figures(const std::string &text, const std::string &before);

// Round trips with downlink on: an uplink (13 bytes) at SF7 at a random phase, then an answer (17
// bytes) asked for 1 s after the uplink's tmst (RX1), at SF7BW125. The error is the
// transmission's start on the simulated air against the uplink's end on it plus 1 s, which is
// when the device listens: the simulated air's modelled end of reception, as lorarelay-sim tells
// it (LORARELAY_SIM_HEARD). It is split into two: the uplink's tmst against the modelled end, and
// the start against tmst + 1 s. Beside it, the error against the end reckoned here from the moment
// the frame's datagram is handed to the kernel, and that reckoning against the modelled end.
// busy: a second uplink of the same size ends 12 to 16 ms before the answer's start, so the pass
// that prepares the answer may first fetch it.
int downlink(const TestChip &chip, int rounds, size_t upbytes = 13, size_t downbytes = 17,
             bool busy = false) {
  Servers servers;
  const int radio = simradio();
  const int heard = simradio(HEARD_PORT);
  if (radio == -1 || heard == -1) {
    return 1;
  }
  Datagram d;
  const auto gw = startdownlink(
      servers, d, {"LORARELAY_SIM_HEARD=127.0.0.1:" + std::to_string(HEARD_PORT)}, nullptr, chip);
  const auto kind = [&servers](uint8_t k, Datagram &d) {
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (servers.next(d, until)) {
      // The first server's copy: an rxpk reaches both.
      if (d.bytes.size() >= 4 && d.bytes[3] == k && d.to == "127.0.0.1" &&
          (k != 0 || d.json().find("\"rxpk\"") != std::string::npos)) {
        return true;
      }
    }
    return false;
  };
  // An uplink forwarded, and the modelled end of its reception on the board's clock (us).
  const auto uplink = [&kind, heard](Datagram &d, uint64_t &ended) {
    return kind(0, d) && heardend(heard, ended);
  };
  Air air;
  std::mt19937 random(2);
  sim::Frame f;
  f.data.assign(upbytes, 0x33);
  const std::vector<uint8_t> answer(downbytes, 0x5A);
  std::string data(4 * ((downbytes + 2) / 3) + 1, '\0');
  data.resize(static_cast<size_t>(bin_to_b64(answer.data(), static_cast<int>(answer.size()),
                                             data.data(), static_cast<int>(data.size()))));
  std::vector<double> errors;
  std::vector<double> reckoned;
  std::vector<double> ends;
  std::vector<double> stamps;
  std::vector<double> starts;
  int forwarded = 0;
  int refused = 0;
  // The CPU time from the first transmission's report to the last's, so the same steps of a round
  // trip fall inside, and what of it the simulated bus spent reading the clock, as it tells.
  double firstcpu = 0;
  double lastcpu = 0;
  uint64_t firstspin = 0;
  uint64_t lastspin = 0;
  int firstround = -1;
  int lastround = -1;
  for (int k = 0; k < rounds; k++) {
    // After the previous answer's TxDone: the chip listens again once the gateway has seen it, and
    // a frame that began before then goes unheard, as on a real chip.
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + random() % 3000));
    // Encoded before the clock is read: the frame starts as its datagram goes.
    const std::string datagram = sim::encode_frame(f);
    const auto sent = Clock::now();
    air.send(datagram);
    const uint64_t end = monotonic_us(sent + airtime(f));
    uint64_t modelled = 0;
    if (!uplink(d, modelled)) {
      fprintf(stderr, "air_bench: uplink %d was not forwarded\n", k);
      return 1;
    }
    forwarded++;
    const auto rxpk = json::parse(d.json())["rxpk"][0];
    const uint32_t tmst = rxpk["tmst"];
    const json txpk = {
        {"imme", false}, {"tmst", tmst + 1000000}, {"freq", 868.1},      {"rfch", 0},
        {"powe", 14},    {"modu", "LORA"},         {"datr", "SF7BW125"}, {"codr", "4/5"},
        {"ipol", true},  {"size", downbytes},      {"data", data}};
    servers.reply("127.0.0.1", d, pullresp(txpk, k));
    if (busy) {
      const auto second = sent + std::chrono::seconds(1) -
                          std::chrono::microseconds(12000 + random() % 4000) - airtime(f);
      std::this_thread::sleep_until(second);
      air.send(f);
    }
    uint64_t secondend = 0;
    const json tx = told(radio, 3000);
    if (tx.is_discarded()) {
      // A start the gateway could not meet (no CPU for a few ms on a shared machine) is refused,
      // not sent late: counted as a figure of its own. Anything else is a fault.
      // The gateway's own count of refusals, in its last line that says one (the line is said at
      // most every few seconds, so a refusal it kept to itself is taken as a fault here).
      const std::string err = gw->err();
      const std::vector<double> said = figures(err, "; not sent (");
      if (said.empty() || said.back() < refused + 1) {
        fprintf(stderr, "air_bench: answer %d was not transmitted\n%s", k, err.c_str());
        return 1;
      }
      refused++;
      if (busy && !uplink(d, secondend)) {
        fprintf(stderr, "air_bench: the second uplink of round %d was not forwarded\n", k);
        return 1;
      }
      continue;
    }
    lastcpu = cputime(gw->pid());
    lastspin = tx["busspin"].get<uint64_t>();
    lastround = k;
    if (firstround == -1) {
      firstcpu = lastcpu;
      firstspin = lastspin;
      firstround = k;
    }
    const auto start = tx["start"].get<uint64_t>();
    errors.push_back(static_cast<double>(static_cast<int64_t>(start) -
                                         static_cast<int64_t>(modelled + 1000000)) /
                     1000.0);
    reckoned.push_back(
        static_cast<double>(static_cast<int64_t>(start) - static_cast<int64_t>(end + 1000000)) /
        1000.0);
    // The three parts: the modelled end against the one reckoned here, the uplink's tmst (the
    // 32-bit microsecond counter of the same clock) against the modelled end, the start against
    // tmst + 1 s.
    ends.push_back(static_cast<double>(static_cast<int64_t>(modelled) - static_cast<int64_t>(end)) /
                   1000.0);
    stamps.push_back(static_cast<int32_t>(tmst - static_cast<uint32_t>(modelled)) / 1000.0);
    starts.push_back(static_cast<int32_t>(static_cast<uint32_t>(start) - (tmst + 1000000)) /
                     1000.0);
    if (busy && !uplink(d, secondend)) {
      fprintf(stderr, "air_bench: the second uplink of round %d was not forwarded\n", k);
      return 1;
    }
  }
  if (lastround <= firstround) {
    fprintf(stderr, "air_bench: fewer than two answers of %d were transmitted\n", rounds);
    return 1;
  }
  const auto abs_p99 = [](std::vector<double> e) {
    std::transform(e.begin(), e.end(), e.begin(), [](double x) { return std::fabs(x); });
    std::sort(e.begin(), e.end());
    return e[e.size() * 99 / 100];
  };
  std::sort(errors.begin(), errors.end());
  printf("downlink_error_p50 %.3f ms\n", errors[errors.size() / 2]);
  printf("downlink_error_min %.3f ms\n", errors.front());
  printf("downlink_error_max %.3f ms\n", errors.back());
  printf("downlink_abs_p99 %.3f ms\n", abs_p99(errors));
  printf("downlink_reckoned_abs_p99 %.3f ms\n", abs_p99(reckoned));
  for (auto *part : {&ends, &stamps, &starts}) {
    std::sort(part->begin(), part->end());
  }
  printf("downlink_air_p50 %.3f ms\n", ends[ends.size() / 2]);
  printf("downlink_air_p1 %.3f ms\n", ends[ends.size() / 100]);
  printf("downlink_air_p99 %.3f ms\n", ends[ends.size() * 99 / 100]);
  printf("downlink_tmst_p50 %.3f ms\n", stamps[stamps.size() / 2]);
  printf("downlink_tmst_p1 %.3f ms\n", stamps[stamps.size() / 100]);
  printf("downlink_tmst_p99 %.3f ms\n", stamps[stamps.size() * 99 / 100]);
  printf("downlink_start_p50 %.3f ms\n", starts[starts.size() / 2]);
  printf("downlink_start_p1 %.3f ms\n", starts[starts.size() / 100]);
  printf("downlink_start_p99 %.3f ms\n", starts[starts.size() * 99 / 100]);
  std::vector<double> stampsize(stamps.size());
  std::transform(stamps.begin(), stamps.end(), stampsize.begin(),
                 [](double e) { return std::fabs(e) * 1000; });
  std::sort(stampsize.begin(), stampsize.end());
  printf("downlink_tmst_abs_p99 %.1f us\n", stampsize[stampsize.size() * 99 / 100]);
  printf("downlink_rounds %d rounds\n", rounds);
  printf("downlink_forwarded %d uplinks\n", forwarded);
  printf("downlink_refused %d rounds\n", refused);
  const int measured = lastround - firstround;
  const double cpu = 1000.0 * (lastcpu - firstcpu) / measured;
  const double spin = static_cast<double>(lastspin - firstspin) / 1000.0 / measured;
  printf("downlink_cpu %.3f ms\n", cpu);
  printf("downlink_busspin %.3f ms\n", spin);
  printf("downlink_gateway_cpu %.3f ms\n", cpu - spin);
  close(radio);
  close(heard);
  return onchip(*gw, chip) ? 0 : 1;
}

// A PULL_RESP for a 17-byte SF7BW125 transmission: at once (imme) or at tmst.
std::vector<uint8_t> answerfor(int token, bool imme, uint32_t tmst) {
  json txpk = {{"imme", imme},   {"freq", 868.1},
               {"rfch", 0},      {"powe", 14},
               {"modu", "LORA"}, {"datr", "SF7BW125"},
               {"codr", "4/5"},  {"ipol", true},
               {"size", 17},     {"data", "IHsGDjPaXJBc4hE3fZWgA+8="}};
  if (!imme) {
    txpk["tmst"] = tmst;
  }
  return pullresp(txpk, token);
}

// Takes the servers' datagrams until the moment; counts the uplinks at the first server.
void countforwarded(Servers &servers, Clock::time_point until, int &uplinks) {
  for (Datagram d; servers.next(d, until);) {
    if (d.to == "127.0.0.1" && d.bytes.size() >= 4 && d.bytes[3] == 0 &&
        d.json().find("\"rxpk\"") != std::string::npos) {
      uplinks++;
    }
  }
}

// The sum of a "name N" figure over the lines of text that hold it.
std::vector<double> figures(const std::string &text, const std::string &before) {
  std::vector<double> out;
  for (size_t at = text.find(before); at != std::string::npos; at = text.find(before, at + 1)) {
    out.push_back(std::strtod(text.c_str() + at + before.size(), nullptr));
  }
  return out;
}

// Uplinks lost to transmissions in a steady mix: a 13-byte SF7 uplink every 100 ms, and in
// every fifth slot a 17-byte answer at once (class C) asked for at a random moment. The chip's
// deaf time around each transmission (from leaving reception to entering it again, as the
// simulated chip says it) beside the transmission's time on air; the uplinks lost beside the
// floor, those whose time on air meets the transmission's own.
int deaf(int rounds) {
  Servers servers;
  Datagram pull;
  const auto gw = startdownlink(servers, pull);
  int uplinks = 0;
  Air air;
  std::mt19937 random(3);
  sim::Frame f;
  f.data.assign(13, 0x33);
  constexpr int SLOT_MS = 100;
  constexpr int SLOTS_A_ROUND = 5;
  int sent = 0;
  auto slot = Clock::now();
  for (int k = 0; k < rounds; k++) {
    for (int i = 0; i < SLOTS_A_ROUND; i++) {
      air.send(f);
      sent++;
      if (i == 0) {
        const auto at = slot + std::chrono::milliseconds(random() % SLOT_MS);
        countforwarded(servers, at, uplinks);
        servers.reply("127.0.0.1", pull, answerfor(k, true, 0));
      }
      slot += std::chrono::milliseconds(SLOT_MS);
      countforwarded(servers, slot, uplinks);
    }
  }
  countforwarded(servers, Clock::now() + std::chrono::milliseconds(500), uplinks);
  gw->stop();
  const std::string err = gw->err();
  std::vector<double> deafus = figures(err, "lorarelay-sim: deaf for ");
  std::vector<double> onairus = figures(err, "us around a transmission of ");
  if (deafus.empty() || deafus.size() != onairus.size()) {
    fprintf(stderr, "air_bench: no transmission's deaf time said\n%s", err.c_str());
    return 1;
  }
  std::sort(deafus.begin(), deafus.end());
  std::sort(onairus.begin(), onairus.end());
  const double uplinkms = std::chrono::duration<double, std::milli>(airtime(f)).count();
  const double n = static_cast<double>(deafus.size());
  printf("deaf_p50 %.3f ms\n", deafus[deafus.size() / 2] / 1000);
  printf("deaf_max %.3f ms\n", deafus.back() / 1000);
  printf("deaf_onair %.3f ms\n", onairus[onairus.size() / 2] / 1000);
  printf("deaf_transmissions %zu transmissions\n", deafus.size());
  printf("deaf_sent %d uplinks\n", sent);
  printf("deaf_lost %.3f uplinks\n", (sent - uplinks) / n);
  // A frame is lost where its time on air meets the deaf time: its start falls in a window of
  // the deaf time plus its own length, SLOT_MS wide at one frame a slot.
  printf("deaf_floor %.3f uplinks\n", (onairus[onairus.size() / 2] / 1000 + uplinkms) / SLOT_MS);
  printf("deaf_expected %.3f uplinks\n", (deafus[deafus.size() / 2] / 1000 + uplinkms) / SLOT_MS);
  return 0;
}

// A flood for SECONDS: two threads send as fast as they can, one PULL_RESPs from the first
// server's address and port (each to be answered with TX_ACK), one PULL_RESPs from a stranger;
// meanwhile an uplink every 50 ms and one transmission asked for before the flood, 1 s into it.
// The datagrams sent, the uplinks lost, the transmission's start error and standard error's size.
int flood(int seconds) {
  Servers servers;
  const int radio = simradio();
  if (radio == -1) {
    return 1;
  }
  Datagram pull;
  const auto gw = startdownlink(servers, pull);
  int uplinks = 0;
  Air air;
  sim::Frame f;
  f.data.assign(13, 0x33);
  // The transmission's moment on the gateway's counter: its first uplink's tmst, 1 s on.
  air.send(f);
  uint32_t tmst = 0;
  for (Datagram d; tmst == 0 && servers.next(d, Clock::now() + std::chrono::seconds(2));) {
    if (d.to == "127.0.0.1" && d.bytes.size() > 12 && d.bytes[3] == 0) {
      tmst = json::parse(d.json())["rxpk"][0]["tmst"];
    }
  }
  const uint32_t due = tmst + 1500000;
  servers.reply("127.0.0.1", pull, answerfor(1, false, due));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::vector<uint8_t> late = answerfor(2, false, tmst);
  testenv::Flood flooding(servers, pull, late, late);
  const auto began = Clock::now();
  int sent = 0;
  // The servers' socket is read by the flood's replies too: its TX_ACKs are read and dropped.
  for (auto slot = began; slot < began + std::chrono::seconds(seconds);
       slot += std::chrono::milliseconds(50)) {
    air.send(f);
    sent++;
    countforwarded(servers, slot + std::chrono::milliseconds(50), uplinks);
  }
  const uint32_t datagrams = flooding.stop();
  const double rate =
      static_cast<double>(datagrams) / std::chrono::duration<double>(Clock::now() - began).count();
  countforwarded(servers, Clock::now() + std::chrono::milliseconds(1000), uplinks);
  gw->stop();
  const std::string err = gw->err();
  const int heard = static_cast<int>(figures(err, "lorarelay-sim: heard ").size());
  const json tx = told(radio, 0);
  double error = -1;
  if (!tx.is_discarded()) {
    error = std::fabs(
        static_cast<int32_t>(static_cast<uint32_t>(tx["start"].get<uint64_t>()) - due) / 1000.0);
  }
  size_t gatewaylines = 0;
  for (size_t at = err.find("lorarelay: "); at != std::string::npos;
       at = err.find("lorarelay: ", at + 1)) {
    gatewaylines++;
  }
  printf("flood_rate %.0f datagrams/s\n", rate);
  printf("flood_sent %d uplinks\n", sent);
  printf("flood_heard %d uplinks\n", heard);
  // The first uplink, heard before the flood, gave the transmission's moment.
  printf("flood_forwarded %d uplinks\n", uplinks + 1);
  printf("flood_unheard %d uplinks\n", sent + 1 - heard);
  printf("flood_error %.3f ms\n", error);
  printf("flood_lines %zu lines\n", gatewaylines);
  printf("flood_stderr %zu bytes\n", err.size());
  close(radio);
  return 0;
}

// A stranger's flood for SECONDS: threads send tiny datagrams and PULL_RESPs as fast as they can
// from addresses that are no server's, to both servers' sockets of the gateway, at normal
// priority; meanwhile server 2 asks for four transmissions, one every SECONDS/5. Its TX_ACKs,
// the transmissions' start errors, the datagrams' rate, and the gateway's CPU during the flood.
int strangers(int seconds) {
  Servers servers;
  const int radio = simradio();
  if (radio == -1) {
    return 1;
  }
  Datagram pull;
  Datagram pull2;
  const auto gw = startdownlink(servers, pull, {}, &pull2);
  if (pull2.bytes.empty()) {
    fprintf(stderr, "air_bench: no PULL_DATA at server 2\n");
    return 1;
  }
  Air air;
  sim::Frame f;
  f.data.assign(13, 0x33);
  air.send(f);
  uint32_t tmst = 0;
  for (Datagram d; tmst == 0 && servers.next(d, Clock::now() + std::chrono::seconds(2));) {
    if (d.bytes.size() > 12 && d.bytes[3] == 0 && d.json().find("\"rxpk\"") != std::string::npos) {
      tmst = json::parse(d.json())["rxpk"][0]["tmst"];
    }
  }
  const auto uplinkat = Clock::now();
  std::atomic<bool> stopping{false};
  std::atomic<uint32_t> flooded{0};
  const std::vector<uint8_t> tiny = {2, 0, 0, 3};
  const std::vector<uint8_t> ask = answerfor(9, true, 0);
  std::vector<std::thread> threads;
  const unsigned count = std::max(2U, std::min(4U, std::thread::hardware_concurrency() / 2));
  for (unsigned k = 0; k < count; k++) {
    threads.emplace_back([&, k] {
      const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in from{};
      from.sin_family = AF_INET;
      from.sin_port = htons(static_cast<uint16_t>(1800 + k));
      inet_aton("127.0.0.3", &from.sin_addr);
      bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from);
      const std::vector<uint8_t> &bytes = k % 2 == 0 ? tiny : ask;
      const Datagram &to = k % 4 < 2 ? pull2 : pull;
      uint32_t sent = 0;
      while (!stopping) {
        sent += sendto(fd, bytes.data(), bytes.size(), 0,
                       reinterpret_cast<const sockaddr *>(&to.from), sizeof to.from) > 0
                    ? 1
                    : 0;
      }
      flooded += sent;
      close(fd);
    });
  }
  const double cpu0 = cputime(gw->pid());
  const auto began = Clock::now();
  constexpr int ASKS = 4;
  std::vector<uint32_t> due;
  int none = 0;
  // Server 2's TX_ACKs that say NONE, until the moment.
  const auto acks = [&](Clock::time_point until) {
    for (Datagram d; servers.next(d, until);) {
      none += d.to == "127.0.0.2" && d.bytes.size() > 12 && d.bytes[3] == 5 &&
                      d.json() == R"({"txpk_ack":{"error":"NONE"}})"
                  ? 1
                  : 0;
    }
  };
  for (int k = 0; k < ASKS; k++) {
    acks(began + std::chrono::milliseconds(seconds * 1000 * (k + 1) / (ASKS + 1)));
    // Half a second ahead, on the gateway's counter: the uplink's tmst plus the time since.
    const auto since =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - uplinkat);
    due.push_back(tmst + static_cast<uint32_t>(since.count()) + 500000);
    servers.reply("127.0.0.2", pull2, answerfor(100 + k, false, due.back()));
  }
  acks(began + std::chrono::seconds(seconds));
  const double cpu = cputime(gw->pid()) - cpu0;
  const double wall = std::chrono::duration<double>(Clock::now() - began).count();
  stopping = true;
  for (std::thread &thread : threads) {
    thread.join();
  }
  int ontime = 0;
  double worst = 0;
  for (json tx = told(radio, 1000); !tx.is_discarded(); tx = told(radio, 200)) {
    const auto start = static_cast<uint32_t>(tx["start"].get<uint64_t>());
    for (const uint32_t d : due) {
      const double error = std::fabs(static_cast<int32_t>(start - d) / 1000.0);
      if (error < 1.0) {
        ontime++;
        worst = std::max(worst, error);
      }
    }
  }
  gw->stop();
  printf("strangers_rate %.0f datagrams/s\n", flooded / wall);
  printf("strangers_acked %d of %d\n", none, ASKS);
  printf("strangers_ontime %d of %d\n", ontime, ASKS);
  printf("strangers_error %.3f ms\n", worst);
  printf("strangers_cpu %.1f %%\n", 100.0 * cpu / wall);
  printf("strangers_stderr %zu bytes\n", gw->err().size());
  close(radio);
  return 0;
}

// A class C flood for SECONDS: server 1 asks for a 17-byte SF7 transmission at once every 20 ms
// at 869.525 MHz, with LORARELAY_TX_DUTY=0.1 (3.6 s an hour for the whole range). The time on
// air the simulated radio sent against the share, and the answers.
int duty(int seconds) {
  Servers servers;
  const int radio = simradio();
  if (radio == -1) {
    return 1;
  }
  Datagram pull;
  const auto gw = startdownlink(servers, pull, {"LORARELAY_TX_DUTY=0.1"});
  int none = 0;
  int overflow = 0;
  double onair_us = 0;
  int sent = 0;
  const auto take = [&](Clock::time_point until) {
    for (Datagram d; servers.next(d, until);) {
      if (d.to == "127.0.0.1" && d.bytes.size() > 12 && d.bytes[3] == 5) {
        none += d.json() == R"({"txpk_ack":{"error":"NONE"}})" ? 1 : 0;
        overflow += d.json() == R"({"txpk_ack":{"error":"DUTY_CYCLE_OVERFLOW"}})" ? 1 : 0;
      }
    }
    for (json tx = told(radio, 0); !tx.is_discarded(); tx = told(radio, 0)) {
      onair_us += static_cast<double>(tx["end"].get<uint64_t>() - tx["start"].get<uint64_t>());
      sent++;
    }
  };
  const auto began = Clock::now();
  int asked = 0;
  for (auto slot = began; slot < began + std::chrono::seconds(seconds);
       slot += std::chrono::milliseconds(20)) {
    std::vector<uint8_t> ask = answerfor(asked++, true, 0);
    const std::string text(ask.begin() + 4, ask.end());
    const std::string changed =
        std::regex_replace(text, std::regex(R"("freq":868\.1)"), R"("freq":869.525)");
    ask.resize(4);
    ask.insert(ask.end(), changed.begin(), changed.end());
    servers.reply("127.0.0.1", pull, ask);
    take(slot + std::chrono::milliseconds(20));
  }
  take(Clock::now() + std::chrono::milliseconds(500));
  gw->stop();
  printf("duty_asked %d transmissions\n", asked);
  printf("duty_acked %d transmissions\n", none);
  printf("duty_refused %d transmissions\n", overflow);
  printf("duty_sent %d transmissions\n", sent);
  printf("duty_onair %.3f s\n", onair_us / 1e6);
  printf("duty_allowed %.3f s\n", 3600 * 0.001);
  close(radio);
  return 0;
}

int usage() {
  fprintf(stderr, "usage: air_bench latency FRAMES BYTES [CHIP] | loss SF BYTES FRAMES | "
                  "idle SECONDS [CHIP] | downlink ROUNDS [UPLINK-BYTES DOWNLINK-BYTES busy] "
                  "[CHIP] | deaf ROUNDS | flood SECONDS | strangers SECONDS | duty SECONDS "
                  "(CHIP: a chip of the tests' table, such as SX1276)\n");
  return 2;
}

// The chip named by the argument at, or the table's first where there is none; nullptr where
// the table has no such chip.
const TestChip *chiparg(const std::vector<std::string> &a, size_t at) {
  return a.size() > at ? testchip(a[at]) : &testchips().front();
}

int run(const std::vector<std::string> &a) {
  if ((a.size() == 3 || a.size() == 4) && a[0] == "latency" && chiparg(a, 3) != nullptr) {
    return latency(std::stoi(a[1]), std::stoul(a[2]), *chiparg(a, 3));
  }
  if (a.size() == 4 && a[0] == "loss") {
    return loss(std::stoi(a[1]), std::stoul(a[2]), std::stoi(a[3]));
  }
  if ((a.size() == 2 || a.size() == 3) && a[0] == "downlink" && chiparg(a, 2) != nullptr) {
    return downlink(*chiparg(a, 2), std::stoi(a[1]));
  }
  if ((a.size() == 5 || a.size() == 6) && a[0] == "downlink" && a[4] == "busy" &&
      chiparg(a, 5) != nullptr) {
    return downlink(*chiparg(a, 5), std::stoi(a[1]), std::stoul(a[2]), std::stoul(a[3]), true);
  }
  if (a.size() == 2 && a[0] == "deaf") {
    return deaf(std::stoi(a[1]));
  }
  if (a.size() == 2 && a[0] == "flood") {
    return flood(std::stoi(a[1]));
  }
  if (a.size() == 2 && a[0] == "duty") {
    return duty(std::stoi(a[1]));
  }
  if (a.size() == 2 && a[0] == "strangers") {
    return strangers(std::stoi(a[1]));
  }
  if ((a.size() == 2 || a.size() == 3) && a[0] == "idle" && chiparg(a, 2) != nullptr) {
    return idle(std::stoi(a[1]), *chiparg(a, 2));
  }
  return usage();
}

} // namespace

int main(int argc, char **argv) {
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception &e) {
    // A count that is not a number, or one out of range.
    fprintf(stderr, "air_bench: %s\n", e.what());
    return usage();
  }
}
