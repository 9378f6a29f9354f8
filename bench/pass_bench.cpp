// One packet pass for a waiting 128-byte packet on the simulated board, beside its floor: the same
// datagram sent to both servers on the gateway's socket. Compare the two as a ratio. The console is
// what the program's is under a service or a pipe: line-buffered into a pipe, which a thread of its
// own reads empty. Run in a network namespace of its own (bench/run.sh).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <unistd.h>
#include <vector>

#include "runtime.h"
#include "settings.h"
#include "sim.h"
#include "state.h"
#include "upstream.h"

namespace {

sim::Frame longest() {
  sim::Frame f;
  f.data.resize(128);
  for (size_t i = 0; i < f.data.size(); i++) {
    f.data[i] = static_cast<uint8_t>(i * 7);
  }
  f.sf = sf;
  f.freq = freq;
  return f;
}

// Standard output into a pipe that a reader thread empties, line-buffered as main() sets it.
void consoleintopipe() {
  int ends[2];
  if (pipe(ends) == -1 || dup2(ends[1], STDOUT_FILENO) == -1) {
    perror("bench_pass: pipe");
    exit(1);
  }
  close(ends[1]);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::thread([reader = ends[0]] {
    char buffer[4096];
    while (read(reader, buffer, sizeof buffer) > 0) {
    }
  }).detach();
}

// The gateway started once on the simulated board, its console into a pipe, and the datagram its
// pass sends caught by a server socket on 127.0.0.1:1700.
std::vector<uint8_t> &started() {
  static std::vector<uint8_t> datagram = [] {
    consoleintopipe();
    GatewayState::load();
    sim::power_on(sim::Chip::sx1276, {}, {ssPin, dio0, RST});
    startup();
    sim::keep_trace(false);
    const int server = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(1700);
    inet_aton("127.0.0.1", &at.sin_addr);
    if (bind(server, reinterpret_cast<sockaddr *>(&at), sizeof at) == -1) {
      perror("bench_pass: 127.0.0.1:1700");
    }
    sim::transmit(longest());
    receivepacket();
    std::vector<uint8_t> bytes(2048);
    bytes.resize(static_cast<size_t>(recv(server, bytes.data(), bytes.size(), 0)));
    // Both servers stay bound and are never read: once their buffers are full, the kernel drops
    // what arrives, the same for the pass and its floor.
    inet_aton("127.0.0.2", &at.sin_addr);
    const int second = socket(AF_INET, SOCK_DGRAM, 0);
    if (bind(second, reinterpret_cast<sockaddr *>(&at), sizeof at) == -1) {
      perror("bench_pass: 127.0.0.2:1700");
    }
    return bytes;
  }();
  return datagram;
}

using Clock = std::chrono::steady_clock;

// Each iteration times the call alone: putting the frame on the simulated air is not the pass.
void PacketPass(benchmark::State &state) {
  started();
  const sim::Frame frame = longest();
  for (auto _ : state) {
    sim::transmit(frame);
    const auto t0 = Clock::now();
    receivepacket();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
}

void TwoSends(benchmark::State &state) {
  const std::vector<uint8_t> &datagram = started();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    sendudp(datagram.data(), static_cast<int>(datagram.size()));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
}

BENCHMARK(PacketPass)->UseManualTime();
BENCHMARK(TwoSends)->UseManualTime();

} // namespace

BENCHMARK_MAIN();
